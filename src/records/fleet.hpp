#pragma once

// The fleet: what a gateway's agent platform reports about itself, the
// deploy helper's status file, the host pressure, fleet inventory and update
// observability replies, and the peer messaging bodies and replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "json/held_value.hpp"
#include "json/record.hpp"
#include "records/platform/mcp.hpp"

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
  std::vector<json::HeldValue> messages;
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

OMBREL_JSON_DECLARE_CODEC(ombrel::records::TovrinFleetStatusPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TovrinFleetProfilePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TovrinFleetProfilesPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::DeployOmbrelStatus);

template <>
struct ombrel::json::Choice<ombrel::records::PressureLevel> {
  using E = ombrel::records::PressureLevel;
  static constexpr Spelling<E> spellings[] = {
      {E::ok, "ok"}, {E::elevated, "elevated"}, {E::critical, "critical"}, {E::unknown, "unknown"}};
};

OMBREL_JSON_DECLARE_CODEC(ombrel::records::MemoryPressure);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::DiskPressure);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::SystemPressureResponse);

template <>
struct ombrel::json::Choice<ombrel::records::GatewayKind> {
  using E = ombrel::records::GatewayKind;
  static constexpr Spelling<E> spellings[] = {
      {E::local, "local"}, {E::remote, "remote"}, {E::cloud, "cloud"}, {E::ssh, "ssh"}};
};

OMBREL_JSON_DECLARE_CODEC(ombrel::records::FleetInventoryProfile);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::FleetInventoryGateway);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::FleetInventoryResponse);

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

OMBREL_JSON_DECLARE_CODEC(ombrel::records::UpdateReceiptSummary);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::UpdateObservabilityRow);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::UpdateObservabilityResponse);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PeerTargetRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PeerDmRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PeerRunRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PeerRunControlRequest);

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

OMBREL_JSON_DECLARE_CODEC(ombrel::records::PeerError);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PeerDmData);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PeerRunData);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PeerRunStatusData);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PeerBotChatData);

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
