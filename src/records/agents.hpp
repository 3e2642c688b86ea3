#pragma once

// Agents, agent groups, agent-platform instances and provider/model pairs, as
// the store keeps them and the agent routes send them.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Holds free-form values by value: the full type, not its declaration.
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "json/codec.hpp"

namespace ombrel::records {

// A model provider and a model at that provider ("openai-codex", "gpt-5.5").
struct ModelDefaultPair {
  std::string provider;
  std::string model;

  friend bool operator==(const ModelDefaultPair&, const ModelDefaultPair&) = default;
};

enum class AgentState : std::uint8_t { online, working, idle, offline, error };

struct AgentStatus {
  std::string id;
  std::string name;
  AgentState state = AgentState::offline;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::vector<ModelDefaultPair> model_fallbacks;
  std::optional<std::string> current_task;
  std::uint32_t sub_agents_active = 0;
  core::DateTime last_seen;
  std::uint64_t uptime_seconds = 0;
  std::uint64_t message_count = 0;
  std::uint64_t tool_calls_count = 0;
  std::optional<std::string> avatar;
  std::optional<std::string> bio;
  std::optional<std::string> role;
  std::vector<std::string> capabilities;
  std::optional<std::string> group_id;
  // Free metadata, written back unchanged; a JSON null reads as absent.
  std::optional<json::Value> metadata;
};

struct AgentGroup {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::vector<std::string> agent_ids;
  core::DateTime created_at;
  core::DateTime updated_at;
};

enum class InstanceStatus : std::uint8_t { online, offline, unknown };

struct TovrinInstance {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> version;
  InstanceStatus status = InstanceStatus::unknown;
  core::DateTime last_seen;
};

// The store collections, keyed by agent id, group id and instance key. Their
// order on disk carries no meaning.
using AgentMap = std::unordered_map<std::string, AgentStatus>;
using AgentGroupMap = std::unordered_map<std::string, AgentGroup>;
using InstanceMap = std::unordered_map<std::string, TovrinInstance>;

}  // namespace ombrel::records

OMBREL_JSON_DECLARE_CODEC(ombrel::records::ModelDefaultPair);

template <>
struct ombrel::json::Choice<ombrel::records::AgentState> {
  using E = ombrel::records::AgentState;
  static constexpr Spelling<E> spellings[] = {
      {E::online, "online"}, {E::working, "working"}, {E::idle, "idle"}, {E::offline, "offline"}, {E::error, "error"},
  };
};

template <>
struct ombrel::json::Choice<ombrel::records::InstanceStatus> {
  using E = ombrel::records::InstanceStatus;
  static constexpr Spelling<E> spellings[] = {
      {E::online, "online"},
      {E::offline, "offline"},
      {E::unknown, "unknown"},
  };
};

OMBREL_JSON_DECLARE_CODEC(ombrel::records::AgentStatus);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::AgentGroup);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TovrinInstance);
