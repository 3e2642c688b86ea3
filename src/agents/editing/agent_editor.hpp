#pragma once

// The agent editor: one PATCH changes an agent's display fields, model
// route, voice settings, picture and persona. Some changes stay in the
// agent record; the route goes into the profile's config.yaml (after the
// agent's model catalogue accepted it), the persona into SOUL.md and the
// picture into the avatars folder.
//
// Every refusal comes before anything changes: the body (picture included)
// is read and checked first, then the catalogue is asked with no lock held,
// then the files are written under the editor's own lock, and only then is
// the record changed and saved under the store's write lock.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents/context.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"
#include "records/platform/agents.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::agents {

// A picture taken from a data URL and checked: its type and bytes.
struct AvatarImage {
  std::string media_type;  // image/png, image/jpeg or image/webp
  std::string extension;   // png, jpg or webp
  std::string bytes;
};

// Reads and checks an uploaded picture ("data:image/png;base64,..."): the
// agent id, the header, the size before and after decoding and the leading
// bytes of its type. The refusal is the 400's message.
std::expected<AvatarImage, std::string> decode_agent_avatar_data_url(std::string_view agent_id,
                                                                     std::string_view data_url);

// Writes a checked picture as <avatars_dir>/<agent_id>.<extension>, removes
// the agent's files of the other types and returns the normalised data URL.
std::expected<std::string, std::string> store_agent_avatar(std::string_view avatars_dir, std::string_view agent_id,
                                                           const AvatarImage& image);

// Both steps.
std::expected<std::string, std::string> save_agent_avatar_data_url(std::string_view avatars_dir,
                                                                   std::string_view agent_id,
                                                                   std::string_view data_url);

// Removes <id>.webp, .png and .jpg from the avatars folder when the id is an
// agent identifier; failures are ignored.
void remove_agent_avatar_files(std::string_view avatars_dir, std::string_view agent_id);

// Whether an agent id can name its profile folder for SOUL.md: not empty,
// ".", ".." and without "/" or "\".
bool is_soul_md_agent_id(std::string_view agent_id);

// Replaces the profile's SOUL.md ("kivo": the root's) and returns the
// profile folder.
core::Result<std::string> write_agent_soul_md(const tovrin::Layout& layout, std::string_view agent_id,
                                              std::string_view content);

// Takes the agent's entry out of <home>/.tovrin/agent_avatars.json when it
// is a JSON object holding one; a failed write only logs, to `diag`.
void remove_agent_avatars_json_entry(const tovrin::Layout& layout, std::string_view agent_id,
                                     const core::DiagOutput& diag);

// PATCH /api/agents/:agent_id with its body (any JSON; a non-object changes
// nothing). The record after the changes, or the refusal.
boost::asio::awaitable<core::Result<records::AgentStatus>> update_agent(const AgentRoutes& routes, std::string agent_id,
                                                                        json::Value body);

}  // namespace ombrel::agents
