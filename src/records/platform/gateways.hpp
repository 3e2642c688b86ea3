#pragma once

// The gateway status reply with its parts, the bodies of the gateway command
// routes, and the success form of the gateway action and skill command
// replies (their failures go out as the common error reply).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "records/work/approvals.hpp"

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

OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayServiceState);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayProfileState);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayPlatformState);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayHomeState);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayPairingState);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayApprovalsState);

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

OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayTopology);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayStatusResponse);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayActionPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PairingApprovePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PairingRevokePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayApprovalResolvePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::GatewayActionResult);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::SkillCommandResult);
