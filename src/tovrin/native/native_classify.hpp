#pragma once

// Decisions about a native session that the agent platform does not record
// in one place: its display title, whether automation started it, which
// provider served it, which agent it belongs to and whether it is archived.
// Pure routines over text, JSON documents and session rows; only the profile
// routes read a file (the platform's config.yaml).

#include <sys/types.h>

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/service_context.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/native/native_state_db.hpp"

namespace ombrel::tovrin {


// Messaging chat id to agent id.
using ProfileRoutes = std::map<std::string, std::string, std::less<>>;

// "name", then "title", then the first user text that makes a title, else
// "Tovrin session {id}".
std::string native_session_title(std::string_view session_id, const nlohmann::json& doc);
std::string native_session_title(std::string_view session_id, const nlohmann::ordered_json& doc);
std::string default_native_title(std::string_view session_id);

// Up to six meaningful words of a user message, capitalised; nothing when
// fewer than two are left or the result is under four bytes.
std::optional<std::string> derive_session_title(std::string_view text);

bool is_automation_text(std::string_view text);
bool is_cron_prompt(std::string_view text);

bool metadata_automation_flag(const nlohmann::json& doc);
bool metadata_automation_flag(const nlohmann::ordered_json& doc);
bool metadata_automation_field(const nlohmann::json& doc);
bool metadata_automation_field(const nlohmann::ordered_json& doc);
bool metadata_cron_prompt(const nlohmann::json& doc);
bool metadata_cron_prompt(const nlohmann::ordered_json& doc);
bool nested_metadata_automation(const nlohmann::json& inner);
bool nested_metadata_automation(const nlohmann::ordered_json& inner);
bool detect_cron_metadata(std::string_view session_id, std::string_view path, const nlohmann::json& doc);
bool detect_cron_metadata(std::string_view session_id, std::string_view path, const nlohmann::ordered_json& doc);

// The text of a message's "content" value (string, object, parts array).
std::optional<std::string> content_text(const nlohmann::json& value);
std::optional<std::string> content_text(const nlohmann::ordered_json& value);
// The texts of the document's user messages, in order.
std::vector<std::string> native_user_texts(const nlohmann::json& doc);
std::vector<std::string> native_user_texts(const nlohmann::ordered_json& doc);

std::optional<std::string> provider_from_base_url(std::string_view url);

// gateway.profile_routes of <home>/.tovrin/config.yaml, kept while the
// file's device, inode, size, mtime and ctime stay: a scan asks once per
// telegram row. Thread-safe. The operator edits the file while the service
// runs, so it is looked at on every call.
class ProfileRoutesCache {
 public:
  // `home` is the user's home directory (the layout's home()); an oversized
  // config.yaml is said on `diag`, which outlives the cache.
  ProfileRoutesCache(std::string_view home, const core::DiagOutput& diag);
  ProfileRoutes routes();

 private:
  const std::string path_;
  const core::DiagOutput& diag_;
  std::mutex mutex_;
  bool cached_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = -1;
  timespec mtime_{};
  timespec ctime_{};
  ProfileRoutes routes_;
};

// The chat route of a default-profile telegram session, else `agent_id`.
// The routes come from `routes`, or, given a home, from its config.yaml read
// for the call.
std::string native_agent_id(std::string_view profile, std::string_view agent_id, const StateDbRow& row,
                            ProfileRoutesCache& routes);
std::string native_agent_id(std::string_view profile, std::string_view agent_id, const StateDbRow& row,
                            std::string_view home, const core::DiagOutput& diag);

// gateway.profile_routes of <home>/.tovrin/config.yaml, read now; empty on
// any failure (an oversized file said on `diag`).
ProfileRoutes profile_routes_from_config_in(std::string_view home, const core::DiagOutput& diag);
// The same from YAML text (no cache).
ProfileRoutes profile_routes_from_yaml(std::string_view yaml_text);

std::string routed_agent_id(const StateDbRow& row, const ProfileRoutes& routes);

bool is_native_archived(const StateDbRow& row);

}  // namespace ombrel::tovrin
