#pragma once

// The fleet: what a gateway's agent platform reports about itself, the
// deploy helper's status file, the host pressure, fleet inventory and update
// observability replies, and the peer messaging bodies and replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "json/codec.hpp"
#include "records/mcp.hpp"

namespace ombrel::records {

// ---------------------------------------------------------------------------
// Read from a gateway's agent platform (GET /api/status, GET /api/profiles).

struct TovrinFleetStatusPayload {
  bool gateway_running = false;
  std::optional<std::string> gateway_state;
  std::vector<std::string> profiles;
};

struct TovrinFleetProfilePayload {
  std::string name;
  std::string display_name;
  std::string description;
  bool description_auto = false;
  std::optional<bool> gateway_running;  // absent: unknown, not false
  std::optional<bool> is_default;
};

struct TovrinFleetProfilesPayload {
  std::vector<TovrinFleetProfilePayload> profiles;
};

// ---------------------------------------------------------------------------
// The deploy helper's status file, written back as the status reply. Its
// time stamps are the helper's own text and are passed on as read.

struct DeployOmbrelStatus {
  std::string status;
  std::string phase;
  std::string message;
  std::string latest_log;
  std::string updated_at_local;
  std::string updated_at_utc;
  std::string repo;
  std::string service;
  std::string url;
  std::optional<std::string> started_at_local;
  std::optional<std::string> started_at_utc;
  std::optional<std::string> completed_at_local;
  std::optional<std::string> completed_at_utc;
  std::optional<std::string> target_commit;
  std::optional<std::string> local_commit;
  std::optional<std::string> deployed_commit;
  std::optional<std::int32_t> exit_code;
  bool service_active = false;
};

// What the status route answers while the helper has written nothing.
DeployOmbrelStatus deploy_status_placeholder(std::string repo, std::string url);

// ---------------------------------------------------------------------------
// Host pressure.

enum class PressureLevel : std::uint8_t { ok, elevated, critical, unknown };

struct MemoryPressure {
  PressureLevel pressure = PressureLevel::unknown;
  std::optional<core::DateTime> sampled_at;
  std::optional<std::uint64_t> total_mib;
  std::optional<std::uint64_t> available_mib;
  std::optional<std::uint8_t> available_percent;
  std::optional<std::uint64_t> swap_used_mib;
  std::optional<std::uint64_t> gateway_rss_mib;
  std::optional<std::string> boot_id;
  std::optional<bool> prior_unclean_boot;
  std::optional<bool> suspected_oom;
};

struct DiskPressure {
  PressureLevel pressure = PressureLevel::unknown;
  std::optional<core::DateTime> sampled_at;
  std::optional<std::uint64_t> total_gib;
  std::optional<std::uint64_t> free_gib;
  std::optional<std::uint8_t> used_percent;
};

struct SystemPressureResponse {
  std::uint8_t schema_version = 1;
  bool supported = false;
  std::optional<std::uint16_t> source_version;
  core::DateTime fetched_at;
  bool stale = false;
  PressureLevel overall_pressure = PressureLevel::unknown;
  MemoryPressure memory;
  DiskPressure disk;
};

// ---------------------------------------------------------------------------
// Fleet inventory.

enum class GatewayKind : std::uint8_t { local, remote, cloud, ssh };

struct FleetInventoryProfile {
  std::string profile_name;
  std::string display_name;
  std::string description;
  bool description_auto = false;
  bool running = false;
  bool current = false;
  std::string summary;
};

struct FleetInventoryGateway {
  std::string gateway_id;
  std::string label;
  GatewayKind kind = GatewayKind::local;
  bool reachable = false;
  std::string status_summary;
  std::optional<std::string> last_successful_refresh_at;
  std::vector<FleetInventoryProfile> profiles;
};

struct FleetInventoryResponse {
  std::vector<FleetInventoryGateway> gateways;
  std::optional<GatewayProfileRef> effective_context;
  std::optional<GatewayProfileRef> default_context;
  std::string refresh_attempted_at;
};

// ---------------------------------------------------------------------------
// Update observability.

enum class UpdateCapability : std::uint8_t { available, unsupported, unavailable, unreachable, malformed, oversized };

enum class UpdateStatus : std::uint8_t {
  current,
  update_available,
  unsupported,
  unavailable,
  unreachable,
  malformed,
  oversized,
  stale_serving,
  unknown,
};

enum class RestartImpact : std::uint8_t { none, gateway_restart, process_restart, external, unknown };

enum class RestartMechanism : std::uint8_t {
  none,
  service_manager,
  desktop_supervisor,
  manual_relaunch,
  external,
  unknown,
};

enum class UpdateReceiptOutcome : std::uint8_t { success, partial, failed, refused, running, unknown };

struct UpdateReceiptSummary {
  UpdateReceiptOutcome outcome = UpdateReceiptOutcome::unknown;
  std::optional<std::string> attempt_id;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  bool stale = false;
};

struct UpdateObservabilityRow {
  std::string gateway_id;
  std::string profile_name;
  std::string gateway_label;
  GatewayKind gateway_kind = GatewayKind::local;
  std::string target_machine;
  bool reachable = false;
  UpdateCapability status_capability = UpdateCapability::unavailable;
  UpdateCapability plan_capability = UpdateCapability::unavailable;
  UpdateCapability receipt_capability = UpdateCapability::unavailable;
  UpdateStatus status = UpdateStatus::unknown;
  std::optional<std::string> current_version;
  std::optional<std::string> target_version;
  std::optional<std::string> install_kind;
  RestartImpact restart_impact = RestartImpact::unknown;
  RestartMechanism restart_mechanism = RestartMechanism::unknown;
  std::optional<bool> stale_serving_process;
  std::optional<UpdateReceiptSummary> latest_receipt;
  std::string observed_at;
  std::vector<std::string> warnings;
};

struct UpdateObservabilityResponse {
  std::uint8_t schema_version = 2;
  bool read_only = true;
  std::string observed_at;  // time text
  std::vector<UpdateObservabilityRow> rows;
};

// ---------------------------------------------------------------------------
// Peer messaging. The request bodies refuse keys they do not name.

inline constexpr std::string_view kPeerContractVersion = "ombrel.peer-messaging.v1";
inline constexpr std::string_view kPeerErrorDirection = "ombrel_to_peer";

struct PeerTargetRequest {
  std::string peer_name;
  std::optional<std::string> profile_name;
};

struct PeerDmRequest {
  std::string peer_name;
  std::optional<std::string> profile_name;
  std::string message;
};

struct PeerRunRequest {
  std::string peer_name;
  std::optional<std::string> profile_name;
  std::string input;
  std::string idempotency_key;
};

struct PeerRunControlRequest {
  std::string peer_name;
  std::optional<std::string> profile_name;
  std::string run_id;
};

enum class PeerErrorKind : std::uint8_t {
  offline,
  timeout,
  auth_failed,
  compression_conflict,
  nat_unreachable,
  not_found,
  invalid_request,
  protocol_mismatch,
  remote_failure,
};

struct PeerError {
  PeerErrorKind kind = PeerErrorKind::remote_failure;
  std::string message;
  bool retryable = false;
  std::string direction{kPeerErrorDirection};
};

struct PeerDmData {
  std::string contract_version{kPeerContractVersion};
  std::string gateway_id;
  std::string profile_name;
  std::string canonical_session_id;
  std::string resolved_session_id;
  std::string reply;
};

struct PeerRunData {
  std::string contract_version{kPeerContractVersion};
  std::string gateway_id;
  std::string profile_name;
  std::string canonical_session_id;
  std::string run_id;
  std::string status;
  std::string idempotency_key;
  bool replayed = false;
  bool durable_replay = false;
};

struct PeerRunStatusData {
  std::string contract_version{kPeerContractVersion};
  std::string gateway_id;
  std::string profile_name;
  std::string run_id;
  std::string status;
  std::optional<std::string> output;
  std::optional<std::string> error;
};

struct PeerBotChatData {
  std::string contract_version{kPeerContractVersion};
  std::string gateway_id;
  std::string profile_name;
  std::string canonical_session_id;
  std::string resolved_session_id;
  std::vector<json::Value> messages;
};

// {"ok":true,"data":...} or {"ok":false,"error":...}. Build it with
// peer_success / peer_failure so the two forms never mix.
template <class Data>
struct PeerReply {
  bool ok = false;
  std::optional<Data> data;
  std::optional<PeerError> error;
};

template <class Data>
PeerReply<Data> peer_success(Data data) {
  PeerReply<Data> r;
  r.ok = true;
  r.data = std::move(data);
  return r;
}

template <class Data>
PeerReply<Data> peer_failure(PeerError error) {
  PeerReply<Data> r;
  r.ok = false;
  r.error = std::move(error);
  return r;
}

}  // namespace ombrel::records

// ---------------------------------------------------------------------------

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

template <>
struct ombrel::json::Record<ombrel::records::TovrinFleetProfilesPayload> {
  using T = ombrel::records::TovrinFleetProfilesPayload;
  static constexpr std::string_view name = "TovrinFleetProfilesPayload";
  static constexpr FieldInfo fields[] = {field<&T::profiles>("profiles").or_default()};
};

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

template <>
struct ombrel::json::Choice<ombrel::records::PressureLevel> {
  using E = ombrel::records::PressureLevel;
  static constexpr Spelling<E> spellings[] = {
      {E::ok, "ok"}, {E::elevated, "elevated"}, {E::critical, "critical"}, {E::unknown, "unknown"}};
};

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

template <>
struct ombrel::json::Choice<ombrel::records::GatewayKind> {
  using E = ombrel::records::GatewayKind;
  static constexpr Spelling<E> spellings[] = {
      {E::local, "local"}, {E::remote, "remote"}, {E::cloud, "cloud"}, {E::ssh, "ssh"}};
};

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

template <>
struct ombrel::json::Choice<ombrel::records::UpdateCapability> {
  using E = ombrel::records::UpdateCapability;
  static constexpr Spelling<E> spellings[] = {
      {E::available, "available"},     {E::unsupported, "unsupported"}, {E::unavailable, "unavailable"},
      {E::unreachable, "unreachable"}, {E::malformed, "malformed"},     {E::oversized, "oversized"},
  };
};

template <>
struct ombrel::json::Choice<ombrel::records::UpdateStatus> {
  using E = ombrel::records::UpdateStatus;
  static constexpr Spelling<E> spellings[] = {
      {E::current, "current"},
      {E::update_available, "update_available"},
      {E::unsupported, "unsupported"},
      {E::unavailable, "unavailable"},
      {E::unreachable, "unreachable"},
      {E::malformed, "malformed"},
      {E::oversized, "oversized"},
      {E::stale_serving, "stale_serving"},
      {E::unknown, "unknown"},
  };
};

template <>
struct ombrel::json::Choice<ombrel::records::RestartImpact> {
  using E = ombrel::records::RestartImpact;
  static constexpr Spelling<E> spellings[] = {
      {E::none, "none"},         {E::gateway_restart, "gateway_restart"}, {E::process_restart, "process_restart"},
      {E::external, "external"}, {E::unknown, "unknown"},
  };
};

template <>
struct ombrel::json::Choice<ombrel::records::RestartMechanism> {
  using E = ombrel::records::RestartMechanism;
  static constexpr Spelling<E> spellings[] = {
      {E::none, "none"},
      {E::service_manager, "service_manager"},
      {E::desktop_supervisor, "desktop_supervisor"},
      {E::manual_relaunch, "manual_relaunch"},
      {E::external, "external"},
      {E::unknown, "unknown"},
  };
};

template <>
struct ombrel::json::Choice<ombrel::records::UpdateReceiptOutcome> {
  using E = ombrel::records::UpdateReceiptOutcome;
  static constexpr Spelling<E> spellings[] = {
      {E::success, "success"}, {E::partial, "partial"}, {E::failed, "failed"},
      {E::refused, "refused"}, {E::running, "running"}, {E::unknown, "unknown"},
  };
};

template <>
struct ombrel::json::Record<ombrel::records::UpdateReceiptSummary> {
  using T = ombrel::records::UpdateReceiptSummary;
  static constexpr std::string_view name = "UpdateReceiptSummary";
  static constexpr FieldInfo fields[] = {
      field<&T::outcome>("outcome"),   field<&T::attempt_id>("attempt_id"), field<&T::started_at>("started_at"),
      field<&T::ended_at>("ended_at"), field<&T::stale>("stale"),
  };
};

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

template <>
struct ombrel::json::Choice<ombrel::records::PeerErrorKind> {
  using E = ombrel::records::PeerErrorKind;
  static constexpr Spelling<E> spellings[] = {
      {E::offline, "offline"},
      {E::timeout, "timeout"},
      {E::auth_failed, "auth_failed"},
      {E::compression_conflict, "compression_conflict"},
      {E::nat_unreachable, "nat_unreachable"},
      {E::not_found, "not_found"},
      {E::invalid_request, "invalid_request"},
      {E::protocol_mismatch, "protocol_mismatch"},
      {E::remote_failure, "remote_failure"},
  };
};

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

template <class Data>
struct ombrel::json::Record<ombrel::records::PeerReply<Data>> {
  using T = ombrel::records::PeerReply<Data>;
  static constexpr std::string_view name = "PeerReply";
  static constexpr FieldInfo fields[] = {
      field<&T::ok>("ok"),
      field<&T::data>("data").omit_when_absent().or_default(),
      field<&T::error>("error").omit_when_absent().or_default(),
  };
};
