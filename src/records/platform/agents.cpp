#include "records/platform/agents.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"

const std::shared_ptr<const std::string>& ombrel::records::SharedText::empty_text() {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::records::ModelDefaultPair> {
  using T = ombrel::records::ModelDefaultPair;
  static constexpr std::string_view name = "ModelDefaultPair";
  static constexpr FieldInfo fields[] = {
      field<&T::provider>("provider"),
      field<&T::model>("model"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ModelDefaultPair);

template <>
struct ombrel::json::Record<ombrel::records::AgentStatus> {
  using T = ombrel::records::AgentStatus;
  static constexpr std::string_view name = "AgentStatus";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::name>("name"),
      field<&T::state>("state"),
      field<&T::model>("model"),
      field<&T::provider>("provider"),
      field<&T::model_fallbacks>("model_fallbacks").or_default(),
      field<&T::current_task>("current_task"),
      field<&T::sub_agents_active>("sub_agents_active"),
      field<&T::last_seen>("last_seen"),
      field<&T::uptime_seconds>("uptime_seconds"),
      field<&T::message_count>("message_count"),
      field<&T::tool_calls_count>("tool_calls_count"),
      field<&T::avatar>("avatar"),
      field<&T::bio>("bio"),
      field<&T::role>("role"),
      field<&T::capabilities>("capabilities"),
      field<&T::group_id>("group_id"),
      field<&T::metadata>("metadata"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::AgentStatus);

template <>
struct ombrel::json::Record<ombrel::records::AgentGroup> {
  using T = ombrel::records::AgentGroup;
  static constexpr std::string_view name = "AgentGroup";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::name>("name"),
      field<&T::description>("description"),
      field<&T::icon>("icon"),
      field<&T::color>("color"),
      field<&T::agent_ids>("agent_ids"),
      field<&T::created_at>("created_at"),
      field<&T::updated_at>("updated_at"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::AgentGroup);

template <>
struct ombrel::json::Record<ombrel::records::TovrinInstance> {
  using T = ombrel::records::TovrinInstance;
  static constexpr std::string_view name = "TovrinInstance";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::name>("name"),
      field<&T::url>("url"),
      field<&T::version>("version"),
      field<&T::status>("status"),
      field<&T::last_seen>("last_seen"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::TovrinInstance);
