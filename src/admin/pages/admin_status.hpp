#pragma once

// The admin status snapshot (GET /api/tovrin/admin-status): the current
// profile and its route, which provider keys are set and where (never their
// values), the credential pool as provider names and counts, six
// diagnostics and the fixed operation gates. Read afresh on every request.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "admin/pages/admin_pages.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "records/administration.hpp"

namespace ombrel::admin {

inline constexpr std::string_view kAdminRequestLabel = "Tovrin admin request";
inline constexpr std::string_view kRestartGuidance =
    "Config, model, provider, and credential edits apply to new Tovrin sessions. Long-lived gateway/agent processes "
    "usually need /reload, /restart, or a fresh session to pick up changes.";
inline constexpr std::string_view kConfigFileDetails =
    "Use tovrin config path/check/edit in a terminal for raw config operations.";

// Whether the secrets file holds an assignment line for `key` ("KEY=",
// blanks allowed around it; not a comment, not an `export` line, not a
// longer name). A file that is missing, unreadable or not UTF-8 holds none.
bool env_file_has_key(const std::optional<std::string>& path, std::string_view key);

// Appends one entry per provider that the parsed auth.json names. Only
// names that cannot carry a secret count: a "provider" member whose name
// also says key, token, secret, password or credential is skipped, and a
// provider or pool member name must be 1 to 64 of A-Z a-z 0-9 . _ : / -.
void collect_auth_pool_entries(const nlohmann::json& value, std::vector<records::AuthPoolStatus>& out);

// The walk's entries added up per provider, sorted by name in byte order.
std::vector<records::AuthPoolStatus> merge_auth_pool_entries(const std::vector<records::AuthPoolStatus>& entries);

// Everything but the two probes, the gates and the time: the files under
// `home`/.tovrin and the environment. Blocking. With `files`, each
// profile's config.yaml parse is taken from it while the file is unchanged.
records::AgentAdminStatus read_admin_status_files(const std::string& home, const AdminSettings& settings,
                                                  AdminFileCache* files = nullptr);

boost::asio::awaitable<http::Reply> get_agent_admin_status(AdminPagesState& state, http::Request& request);

}  // namespace ombrel::admin
