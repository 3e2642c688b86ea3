#include "sessions/listing/session_payloads.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"

template <>
struct ombrel::json::Record<ombrel::sessions::CreateSessionPayload> {
  using T = ombrel::sessions::CreateSessionPayload;
  static constexpr std::string_view name = "CreateSessionPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::agent_id>("agent_id").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::sessions::CreateSessionPayload);

template <>
struct ombrel::json::Record<ombrel::sessions::UpdateSessionPayload> {
  using T = ombrel::sessions::UpdateSessionPayload;
  static constexpr std::string_view name = "UpdateSessionPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name").or_default(),
      field<&T::archived>("archived").or_default(),
      field<&T::pinned>("pinned").or_default(),
      field<&T::provider_override>("provider_override").or_default(),
      field<&T::model_override>("model_override").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::sessions::UpdateSessionPayload);

template <>
struct ombrel::json::Record<ombrel::sessions::GenerateSessionNamePayload> {
  using T = ombrel::sessions::GenerateSessionNamePayload;
  static constexpr std::string_view name = "GenerateSessionNamePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::agent_id>("agent_id").or_default(),
      field<&T::session_id>("session_id"),
      field<&T::first_message>("first_message"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::sessions::GenerateSessionNamePayload);
