#pragma once

// The dashboard's activity feed, notes and rules, as the store keeps them and
// their routes send them, with the request bodies of the note and rule
// routes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "json/held_value.hpp"

namespace ombrel::records {

enum class ActivityType : std::uint8_t {
  message,
  tool_call,
  file_operation,
  task_created,
  task_updated,
  task_completed,
  agent_connected,
  agent_disconnected,
  error,
  warning,
  info,
};

struct Activity {
  std::string id;
  std::string agent_id;
  ActivityType activity_type = ActivityType::info;
  std::string message;
  std::optional<json::HeldValue> details;
  core::DateTime timestamp;
  std::optional<std::string> session_id;
  std::optional<std::string> task_id;
};

struct Note {
  std::string id;
  std::string title;
  std::string content;
  std::optional<std::string> agent_id;
  core::DateTime created_at;
  core::DateTime updated_at;
  bool seen_by_agent = false;
  bool pinned = false;
  std::vector<std::string> tags;
};

struct Rule {
  std::string id;
  std::string title;
  std::string content;
  std::string category;
  std::optional<std::string> agent_id;
  core::DateTime created_at;
  core::DateTime updated_at;
  bool pinned = false;
  std::vector<std::string> tags;
};

// Store collections: the feed oldest first; notes and rules by id.
using ActivityList = std::vector<Activity>;
using NoteMap = std::unordered_map<std::string, Note>;
using RuleMap = std::unordered_map<std::string, Rule>;

// Appends an entry and then drops the oldest until at most `max_entries`
// remain (0 leaves the feed empty). The caller redacts the entry first.
void append_bounded(ActivityList& feed, Activity entry, std::size_t max_entries);

// Request bodies. An absent or null key of an update leaves that value as it
// is.
struct CreateNotePayload {
  std::string title;
  std::string content;
  std::optional<std::string> agent_id;
};

struct UpdateNotePayload {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<bool> pinned;
  std::optional<bool> seen_by_agent;
};

struct CreateRulePayload {
  std::string title;
  std::string content;
  std::string category;
  std::optional<std::string> agent_id;
  std::optional<std::vector<std::string>> tags;
};

struct UpdateRulePayload {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> category;
  std::optional<bool> pinned;
  std::optional<std::vector<std::string>> tags;
};

}  // namespace ombrel::records

template <>
struct ombrel::json::Choice<ombrel::records::ActivityType> {
  using E = ombrel::records::ActivityType;
  static constexpr Spelling<E> spellings[] = {
      {E::message, "message"},
      {E::tool_call, "tool_call"},
      {E::file_operation, "file_operation"},
      {E::task_created, "task_created"},
      {E::task_updated, "task_updated"},
      {E::task_completed, "task_completed"},
      {E::agent_connected, "agent_connected"},
      {E::agent_disconnected, "agent_disconnected"},
      {E::error, "error"},
      {E::warning, "warning"},
      {E::info, "info"},
  };
};

OMBREL_JSON_DECLARE_CODEC(ombrel::records::Activity);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::Note);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::Rule);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::CreateNotePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::UpdateNotePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::CreateRulePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::UpdateRulePayload);
