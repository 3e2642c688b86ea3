#include "records/fleet.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::records::TovrinFleetStatusPayload> {
  using T = ombrel::records::TovrinFleetStatusPayload;
  static constexpr std::string_view name = "TovrinFleetStatusPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::gateway_running>("gateway_running").or_default(),
      field<&T::gateway_state>("gateway_state"),
      field<&T::profiles>("profiles").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::TovrinFleetStatusPayload);

template <>
struct ombrel::json::Record<ombrel::records::TovrinFleetProfilePayload> {
  using T = ombrel::records::TovrinFleetProfilePayload;
  static constexpr std::string_view name = "TovrinFleetProfilePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name").or_default(),
      field<&T::display_name>("display_name").or_default(),
      field<&T::description>("description").or_default(),
      field<&T::description_auto>("description_auto").or_default(),
      field<&T::gateway_running>("gateway_running"),
      field<&T::is_default>("is_default"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::TovrinFleetProfilePayload);

template <>
struct ombrel::json::Record<ombrel::records::TovrinFleetProfilesPayload> {
  using T = ombrel::records::TovrinFleetProfilesPayload;
  static constexpr std::string_view name = "TovrinFleetProfilesPayload";
  static constexpr FieldInfo fields[] = {field<&T::profiles>("profiles").or_default()};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::TovrinFleetProfilesPayload);

template <>
struct ombrel::json::Record<ombrel::records::DeployOmbrelStatus> {
  using T = ombrel::records::DeployOmbrelStatus;
  static constexpr std::string_view name = "DeployOmbrelStatus";
  static constexpr FieldInfo fields[] = {
      field<&T::status>("status"),
      field<&T::phase>("phase"),
      field<&T::message>("message"),
      field<&T::latest_log>("latest_log"),
      field<&T::updated_at_local>("updated_at_local"),
      field<&T::updated_at_utc>("updated_at_utc"),
      field<&T::repo>("repo"),
      field<&T::service>("service"),
      field<&T::url>("url"),
      field<&T::started_at_local>("started_at_local"),
      field<&T::started_at_utc>("started_at_utc"),
      field<&T::completed_at_local>("completed_at_local"),
      field<&T::completed_at_utc>("completed_at_utc"),
      field<&T::target_commit>("target_commit"),
      field<&T::local_commit>("local_commit"),
      field<&T::deployed_commit>("deployed_commit"),
      field<&T::exit_code>("exit_code").omit_when_absent().or_default(),
      field<&T::service_active>("service_active").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::DeployOmbrelStatus);

template <>
struct ombrel::json::Record<ombrel::records::MemoryPressure> {
  using T = ombrel::records::MemoryPressure;
  static constexpr std::string_view name = "MemoryPressure";
  static constexpr FieldInfo fields[] = {
      field<&T::pressure>("pressure"),
      field<&T::sampled_at>("sampled_at"),
      field<&T::total_mib>("total_mib"),
      field<&T::available_mib>("available_mib"),
      field<&T::available_percent>("available_percent"),
      field<&T::swap_used_mib>("swap_used_mib"),
      field<&T::gateway_rss_mib>("gateway_rss_mib"),
      field<&T::boot_id>("boot_id"),
      field<&T::prior_unclean_boot>("prior_unclean_boot"),
      field<&T::suspected_oom>("suspected_oom"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::MemoryPressure);

template <>
struct ombrel::json::Record<ombrel::records::DiskPressure> {
  using T = ombrel::records::DiskPressure;
  static constexpr std::string_view name = "DiskPressure";
  static constexpr FieldInfo fields[] = {
      field<&T::pressure>("pressure"),   field<&T::sampled_at>("sampled_at"),
      field<&T::total_gib>("total_gib"), field<&T::free_gib>("free_gib"),
      field<&T::used_percent>("used_percent"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::DiskPressure);

template <>
struct ombrel::json::Record<ombrel::records::SystemPressureResponse> {
  using T = ombrel::records::SystemPressureResponse;
  static constexpr std::string_view name = "SystemPressureResponse";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::supported>("supported"),
      field<&T::source_version>("source_version"),
      field<&T::fetched_at>("fetched_at"),
      field<&T::stale>("stale"),
      field<&T::overall_pressure>("overall_pressure"),
      field<&T::memory>("memory"),
      field<&T::disk>("disk"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::SystemPressureResponse);

template <>
struct ombrel::json::Record<ombrel::records::FleetInventoryProfile> {
  using T = ombrel::records::FleetInventoryProfile;
  static constexpr std::string_view name = "FleetInventoryProfile";
  static constexpr FieldInfo fields[] = {
      field<&T::profile_name>("profile_name"),
      field<&T::display_name>("display_name"),
      field<&T::description>("description"),
      field<&T::description_auto>("description_auto"),
      field<&T::running>("running"),
      field<&T::current>("current"),
      field<&T::summary>("summary"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::FleetInventoryProfile);

template <>
struct ombrel::json::Record<ombrel::records::FleetInventoryGateway> {
  using T = ombrel::records::FleetInventoryGateway;
  static constexpr std::string_view name = "FleetInventoryGateway";
  static constexpr FieldInfo fields[] = {
      field<&T::gateway_id>("gateway_id"),
      field<&T::label>("label"),
      field<&T::kind>("kind"),
      field<&T::reachable>("reachable"),
      field<&T::status_summary>("status_summary"),
      field<&T::last_successful_refresh_at>("last_successful_refresh_at"),
      field<&T::profiles>("profiles"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::FleetInventoryGateway);

template <>
struct ombrel::json::Record<ombrel::records::FleetInventoryResponse> {
  using T = ombrel::records::FleetInventoryResponse;
  static constexpr std::string_view name = "FleetInventoryResponse";
  static constexpr FieldInfo fields[] = {
      field<&T::gateways>("gateways"),
      field<&T::effective_context>("effective_context"),
      field<&T::default_context>("default_context"),
      field<&T::refresh_attempted_at>("refresh_attempted_at"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::FleetInventoryResponse);

template <>
struct ombrel::json::Record<ombrel::records::UpdateReceiptSummary> {
  using T = ombrel::records::UpdateReceiptSummary;
  static constexpr std::string_view name = "UpdateReceiptSummary";
  static constexpr FieldInfo fields[] = {
      field<&T::outcome>("outcome"),   field<&T::attempt_id>("attempt_id"), field<&T::started_at>("started_at"),
      field<&T::ended_at>("ended_at"), field<&T::stale>("stale"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::UpdateReceiptSummary);

template <>
struct ombrel::json::Record<ombrel::records::UpdateObservabilityRow> {
  using T = ombrel::records::UpdateObservabilityRow;
  static constexpr std::string_view name = "UpdateObservabilityRow";
  static constexpr FieldInfo fields[] = {
      field<&T::gateway_id>("gateway_id"),
      field<&T::profile_name>("profile_name"),
      field<&T::gateway_label>("gateway_label"),
      field<&T::gateway_kind>("gateway_kind"),
      field<&T::target_machine>("target_machine"),
      field<&T::reachable>("reachable"),
      field<&T::status_capability>("status_capability"),
      field<&T::plan_capability>("plan_capability"),
      field<&T::receipt_capability>("receipt_capability"),
      field<&T::status>("status"),
      field<&T::current_version>("current_version"),
      field<&T::target_version>("target_version"),
      field<&T::install_kind>("install_kind"),
      field<&T::restart_impact>("restart_impact"),
      field<&T::restart_mechanism>("restart_mechanism"),
      field<&T::stale_serving_process>("stale_serving_process"),
      field<&T::latest_receipt>("latest_receipt"),
      field<&T::observed_at>("observed_at"),
      field<&T::warnings>("warnings"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::UpdateObservabilityRow);

template <>
struct ombrel::json::Record<ombrel::records::UpdateObservabilityResponse> {
  using T = ombrel::records::UpdateObservabilityResponse;
  static constexpr std::string_view name = "UpdateObservabilityResponse";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::read_only>("read_only"),
      field<&T::observed_at>("observed_at"),
      field<&T::rows>("rows"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::UpdateObservabilityResponse);

template <>
struct ombrel::json::Record<ombrel::records::PeerTargetRequest> {
  using T = ombrel::records::PeerTargetRequest;
  static constexpr std::string_view name = "PeerTargetRequest";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::peer_name>("peer_name"),
      field<&T::profile_name>("profile_name"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PeerTargetRequest);

template <>
struct ombrel::json::Record<ombrel::records::PeerDmRequest> {
  using T = ombrel::records::PeerDmRequest;
  static constexpr std::string_view name = "PeerDmRequest";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::peer_name>("peer_name"),
      field<&T::profile_name>("profile_name"),
      field<&T::message>("message"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PeerDmRequest);

template <>
struct ombrel::json::Record<ombrel::records::PeerRunRequest> {
  using T = ombrel::records::PeerRunRequest;
  static constexpr std::string_view name = "PeerRunRequest";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::peer_name>("peer_name"),
      field<&T::profile_name>("profile_name"),
      field<&T::input>("input"),
      field<&T::idempotency_key>("idempotency_key"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PeerRunRequest);

template <>
struct ombrel::json::Record<ombrel::records::PeerRunControlRequest> {
  using T = ombrel::records::PeerRunControlRequest;
  static constexpr std::string_view name = "PeerRunControlRequest";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::peer_name>("peer_name"),
      field<&T::profile_name>("profile_name"),
      field<&T::run_id>("run_id"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PeerRunControlRequest);

template <>
struct ombrel::json::Record<ombrel::records::PeerError> {
  using T = ombrel::records::PeerError;
  static constexpr std::string_view name = "PeerError";
  static constexpr FieldInfo fields[] = {
      field<&T::kind>("kind"),
      field<&T::message>("message"),
      field<&T::retryable>("retryable"),
      field<&T::direction>("direction"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PeerError);

template <>
struct ombrel::json::Record<ombrel::records::PeerDmData> {
  using T = ombrel::records::PeerDmData;
  static constexpr std::string_view name = "PeerDmData";
  static constexpr FieldInfo fields[] = {
      field<&T::contract_version>("contract_version"),
      field<&T::gateway_id>("gateway_id"),
      field<&T::profile_name>("profile_name"),
      field<&T::canonical_session_id>("canonical_session_id"),
      field<&T::resolved_session_id>("resolved_session_id"),
      field<&T::reply>("reply"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PeerDmData);

template <>
struct ombrel::json::Record<ombrel::records::PeerRunData> {
  using T = ombrel::records::PeerRunData;
  static constexpr std::string_view name = "PeerRunData";
  static constexpr FieldInfo fields[] = {
      field<&T::contract_version>("contract_version"),
      field<&T::gateway_id>("gateway_id"),
      field<&T::profile_name>("profile_name"),
      field<&T::canonical_session_id>("canonical_session_id"),
      field<&T::run_id>("run_id"),
      field<&T::status>("status"),
      field<&T::idempotency_key>("idempotency_key"),
      field<&T::replayed>("replayed"),
      field<&T::durable_replay>("durable_replay"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PeerRunData);

template <>
struct ombrel::json::Record<ombrel::records::PeerRunStatusData> {
  using T = ombrel::records::PeerRunStatusData;
  static constexpr std::string_view name = "PeerRunStatusData";
  static constexpr FieldInfo fields[] = {
      field<&T::contract_version>("contract_version"),
      field<&T::gateway_id>("gateway_id"),
      field<&T::profile_name>("profile_name"),
      field<&T::run_id>("run_id"),
      field<&T::status>("status"),
      field<&T::output>("output"),
      field<&T::error>("error"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PeerRunStatusData);

template <>
struct ombrel::json::Record<ombrel::records::PeerBotChatData> {
  using T = ombrel::records::PeerBotChatData;
  static constexpr std::string_view name = "PeerBotChatData";
  static constexpr FieldInfo fields[] = {
      field<&T::contract_version>("contract_version"),
      field<&T::gateway_id>("gateway_id"),
      field<&T::profile_name>("profile_name"),
      field<&T::canonical_session_id>("canonical_session_id"),
      field<&T::resolved_session_id>("resolved_session_id"),
      field<&T::messages>("messages"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PeerBotChatData);

namespace ombrel::records {

DeployOmbrelStatus deploy_status_placeholder(std::string repo, std::string url) {
  DeployOmbrelStatus s;
  s.status = "unknown";
  s.phase = "idle";
  s.message = "No deploy status has been written yet";
  s.latest_log = "No deploy status has been written yet";
  s.repo = std::move(repo);
  s.service = "ombrel-deploy-helper";
  s.url = std::move(url);
  s.service_active = false;
  return s;
}

}  // namespace ombrel::records
