#pragma once

// The gateway status reply with its parts, the bodies of the gateway command
// routes, and the success form of the gateway action and skill command
// replies (their failures go out as the common error reply).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "records/approvals.hpp"

namespace ombrel::records {

struct GatewayServiceState {
  bool running = false;
  std::string profile;
  std::optional<std::uint32_t> pid;
  std::string summary;
  std::string raw;  // the service manager's status output as it gave it
};

struct GatewayProfileState {
  std::string profile;
  bool running = false;
  bool current = false;
  std::optional<std::uint32_t> pid;
  std::string summary;
};

struct GatewayPlatformState {
  std::string platform;
  bool configured = false;
  bool enabled = false;
  bool home_configured = false;
  bool topic_configured = false;
  std::vector<std::string> notes;
};

struct GatewayHomeState {
  std::string platform;
  std::string env_key;
  bool configured = false;
  std::string thread_env_key;
  bool thread_configured = false;
};

struct GatewayPairingState {
  std::string raw;
  bool available = false;
};

struct GatewayApprovalsState {
  bool available = false;
  std::uint64_t pending_count = 0;
  std::string message;
  std::vector<std::string> supported_choices;
};

enum class GatewayTopologyMode : std::uint8_t { standalone, migrating, multiplexed, unknown };

struct GatewayTopology {
  GatewayTopologyMode mode = GatewayTopologyMode::unknown;
  std::string source;
  std::optional<std::uint32_t> live_pid;
  bool multiplex_profiles_flag = false;
  std::optional<GatewayListener> listener;
  std::vector<GatewayListener> listeners;
  std::vector<std::string> served_profiles;
  std::vector<GatewayTopologyProfile> profiles;
  bool migration_manifest_present = false;
  std::vector<std::string> migration_pending_profiles;
  std::vector<std::string> warnings;
};

struct GatewayStatusResponse {
  std::string tovrin_home;
  GatewayServiceState service;
  std::vector<GatewayProfileState> profiles;
  std::vector<GatewayPlatformState> platforms;
  std::vector<GatewayHomeState> homes;
  GatewayPairingState pairings;
  GatewayApprovalsState approvals;
  GatewayTopology topology;
  std::vector<std::string> safe_actions;
  std::string refreshed_at;
};

// Bodies of the gateway command routes. Members they do not name are
// ignored; the routes trim and check the values.
struct GatewayActionPayload {
  std::string action;
};

struct PairingApprovePayload {
  std::string platform;
  std::string code;
};

struct PairingRevokePayload {
  std::string platform;
  std::string user_id;
};

struct GatewayApprovalResolvePayload {
  std::string session_key;
  bool resolve_all = false;
  std::string choice;
};

// What a gateway command route answers when its command ran.
struct GatewayActionResult {
  bool ok = false;
  std::string action;
  std::string message;
  std::string stdout_text;
  std::string stderr_text;
};

// What a skill command route answers when its command ran.
struct SkillCommandResult {
  bool ok = false;
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
};

}  // namespace ombrel::records

template <>
struct ombrel::json::Record<ombrel::records::GatewayServiceState> {
  using T = ombrel::records::GatewayServiceState;
  static constexpr std::string_view name = "GatewayServiceState";
  static constexpr FieldInfo fields[] = {
      field<&T::running>("running"), field<&T::profile>("profile"), field<&T::pid>("pid"),
      field<&T::summary>("summary"), field<&T::raw>("raw"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::GatewayProfileState> {
  using T = ombrel::records::GatewayProfileState;
  static constexpr std::string_view name = "GatewayProfileState";
  static constexpr FieldInfo fields[] = {
      field<&T::profile>("profile"), field<&T::running>("running"), field<&T::current>("current"),
      field<&T::pid>("pid"),         field<&T::summary>("summary"),
  };
};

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

template <>
struct ombrel::json::Record<ombrel::records::GatewayPairingState> {
  using T = ombrel::records::GatewayPairingState;
  static constexpr std::string_view name = "GatewayPairingState";
  static constexpr FieldInfo fields[] = {field<&T::raw>("raw"), field<&T::available>("available")};
};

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

template <>
struct ombrel::json::Choice<ombrel::records::GatewayTopologyMode> {
  using E = ombrel::records::GatewayTopologyMode;
  static constexpr Spelling<E> spellings[] = {
      {E::standalone, "standalone"},
      {E::migrating, "migrating"},
      {E::multiplexed, "multiplexed"},
      {E::unknown, "unknown"},
  };
};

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

template <>
struct ombrel::json::Record<ombrel::records::GatewayActionPayload> {
  using T = ombrel::records::GatewayActionPayload;
  static constexpr std::string_view name = "GatewayActionPayload";
  static constexpr FieldInfo fields[] = {field<&T::action>("action")};
};

template <>
struct ombrel::json::Record<ombrel::records::PairingApprovePayload> {
  using T = ombrel::records::PairingApprovePayload;
  static constexpr std::string_view name = "PairingApprovePayload";
  static constexpr FieldInfo fields[] = {field<&T::platform>("platform"), field<&T::code>("code")};
};

template <>
struct ombrel::json::Record<ombrel::records::PairingRevokePayload> {
  using T = ombrel::records::PairingRevokePayload;
  static constexpr std::string_view name = "PairingRevokePayload";
  static constexpr FieldInfo fields[] = {field<&T::platform>("platform"), field<&T::user_id>("user_id")};
};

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
