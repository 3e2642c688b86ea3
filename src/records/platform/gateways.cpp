#include "records/platform/gateways.hpp"

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::records::GatewayServiceState> {
  using T = ombrel::records::GatewayServiceState;
  static constexpr std::string_view name = "GatewayServiceState";
  static constexpr FieldInfo fields[] = {
      field<&T::running>("running"), field<&T::profile>("profile"), field<&T::pid>("pid"),
      field<&T::summary>("summary"), field<&T::raw>("raw"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayServiceState);

template <>
struct ombrel::json::Record<ombrel::records::GatewayProfileState> {
  using T = ombrel::records::GatewayProfileState;
  static constexpr std::string_view name = "GatewayProfileState";
  static constexpr FieldInfo fields[] = {
      field<&T::profile>("profile"), field<&T::running>("running"), field<&T::current>("current"),
      field<&T::pid>("pid"),         field<&T::summary>("summary"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayProfileState);

template <>
struct ombrel::json::Record<ombrel::records::GatewayPlatformState> {
  using T = ombrel::records::GatewayPlatformState;
  static constexpr std::string_view name = "GatewayPlatformState";
  static constexpr FieldInfo fields[] = {
      field<&T::platform>("platform"),
      field<&T::configured>("configured"),
      field<&T::enabled>("enabled"),
      field<&T::home_configured>("home_configured"),
      field<&T::topic_configured>("topic_configured"),
      field<&T::notes>("notes"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayPlatformState);

template <>
struct ombrel::json::Record<ombrel::records::GatewayHomeState> {
  using T = ombrel::records::GatewayHomeState;
  static constexpr std::string_view name = "GatewayHomeState";
  static constexpr FieldInfo fields[] = {
      field<&T::platform>("platform"),
      field<&T::env_key>("env_key"),
      field<&T::configured>("configured"),
      field<&T::thread_env_key>("thread_env_key"),
      field<&T::thread_configured>("thread_configured"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayHomeState);

template <>
struct ombrel::json::Record<ombrel::records::GatewayPairingState> {
  using T = ombrel::records::GatewayPairingState;
  static constexpr std::string_view name = "GatewayPairingState";
  static constexpr FieldInfo fields[] = {field<&T::raw>("raw"), field<&T::available>("available")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayPairingState);

template <>
struct ombrel::json::Record<ombrel::records::GatewayApprovalsState> {
  using T = ombrel::records::GatewayApprovalsState;
  static constexpr std::string_view name = "GatewayApprovalsState";
  static constexpr FieldInfo fields[] = {
      field<&T::available>("available"),
      field<&T::pending_count>("pending_count"),
      field<&T::message>("message"),
      field<&T::supported_choices>("supported_choices"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayApprovalsState);

template <>
struct ombrel::json::Record<ombrel::records::GatewayTopology> {
  using T = ombrel::records::GatewayTopology;
  static constexpr std::string_view name = "GatewayTopology";
  static constexpr FieldInfo fields[] = {
      field<&T::mode>("mode"),
      field<&T::source>("source"),
      field<&T::live_pid>("live_pid"),
      field<&T::multiplex_profiles_flag>("multiplex_profiles_flag"),
      field<&T::listener>("listener"),
      field<&T::listeners>("listeners"),
      field<&T::served_profiles>("served_profiles"),
      field<&T::profiles>("profiles"),
      field<&T::migration_manifest_present>("migration_manifest_present"),
      field<&T::migration_pending_profiles>("migration_pending_profiles"),
      field<&T::warnings>("warnings"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayTopology);

template <>
struct ombrel::json::Record<ombrel::records::GatewayStatusResponse> {
  using T = ombrel::records::GatewayStatusResponse;
  static constexpr std::string_view name = "GatewayStatusResponse";
  static constexpr FieldInfo fields[] = {
      field<&T::tovrin_home>("tovrin_home"),
      field<&T::service>("service"),
      field<&T::profiles>("profiles"),
      field<&T::platforms>("platforms"),
      field<&T::homes>("homes"),
      field<&T::pairings>("pairings"),
      field<&T::approvals>("approvals"),
      field<&T::topology>("topology"),
      field<&T::safe_actions>("safe_actions"),
      field<&T::refreshed_at>("refreshed_at"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayStatusResponse);

template <>
struct ombrel::json::Record<ombrel::records::GatewayActionPayload> {
  using T = ombrel::records::GatewayActionPayload;
  static constexpr std::string_view name = "GatewayActionPayload";
  static constexpr FieldInfo fields[] = {field<&T::action>("action")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayActionPayload);

template <>
struct ombrel::json::Record<ombrel::records::PairingApprovePayload> {
  using T = ombrel::records::PairingApprovePayload;
  static constexpr std::string_view name = "PairingApprovePayload";
  static constexpr FieldInfo fields[] = {field<&T::platform>("platform"), field<&T::code>("code")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PairingApprovePayload);

template <>
struct ombrel::json::Record<ombrel::records::PairingRevokePayload> {
  using T = ombrel::records::PairingRevokePayload;
  static constexpr std::string_view name = "PairingRevokePayload";
  static constexpr FieldInfo fields[] = {field<&T::platform>("platform"), field<&T::user_id>("user_id")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PairingRevokePayload);

template <>
struct ombrel::json::Record<ombrel::records::GatewayApprovalResolvePayload> {
  using T = ombrel::records::GatewayApprovalResolvePayload;
  static constexpr std::string_view name = "GatewayApprovalResolvePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::session_key>("session_key"),
      field<&T::resolve_all>("resolve_all").or_default(),
      field<&T::choice>("choice"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayApprovalResolvePayload);

template <>
struct ombrel::json::Record<ombrel::records::GatewayActionResult> {
  using T = ombrel::records::GatewayActionResult;
  static constexpr std::string_view name = "GatewayActionResult";
  static constexpr FieldInfo fields[] = {
      field<&T::ok>("ok"),
      field<&T::action>("action"),
      field<&T::message>("message"),
      field<&T::stdout_text>("stdout"),
      field<&T::stderr_text>("stderr"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayActionResult);

template <>
struct ombrel::json::Record<ombrel::records::SkillCommandResult> {
  using T = ombrel::records::SkillCommandResult;
  static constexpr std::string_view name = "SkillCommandResult";
  static constexpr FieldInfo fields[] = {
      field<&T::ok>("ok"),
      field<&T::command>("command"),
      field<&T::stdout_text>("stdout"),
      field<&T::stderr_text>("stderr"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::SkillCommandResult);
