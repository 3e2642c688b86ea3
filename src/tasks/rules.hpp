#pragma once

// Standing rules for the agents, kept in the store's rule table. While the
// table is empty, listing it first imports the "## " sections of the
// platform's RULES.md (HOME/.tovrin/RULES.md). Every change, the import
// included, is a store commit on disk before the reply.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "records/activity.hpp"
#include "redaction/boundary.hpp"
#include "store/service.hpp"

namespace ombrel::tasks {

// RULES.md is a short hand-written file; anything larger is not read.
inline constexpr std::size_t kRulesFileLimit = 4 * 1024 * 1024;

struct RulesContext {
  store::StoreServicePtr store;
  // The user's home directory; RULES.md is read from its ".tovrin" folder.
  std::string home;
  // Stamps the rules; required, and must outlive the routes.
  core::Clock* clock = nullptr;
  // Where RULES.md is read; required, and must outlive the routes.
  core::BlockingPool* pool = nullptr;
};

std::filesystem::path rules_file_path(std::string_view home);

// A fresh rule: new id, no agent, not pinned, no tags, both times now.
records::Rule new_rule(std::string title, std::string content, std::string category, const core::Clock& clock);

// The category the import gives a section title.
std::string rule_category(std::string_view title);

// One rule per "## " section of a RULES.md text, in file order.
std::vector<records::Rule> parse_rules_markdown(std::string_view text, const core::Clock& clock);

// RULES.md's text, or nothing when it is missing, not a regular file, too
// large or not UTF-8. Blocking.
std::optional<std::string> read_rules_file(const std::filesystem::path& path);

// The JSON array of every rule: pinned before unpinned, each group by
// updated_at, newest first; cut to `limit` bytes (see listing_limit.hpp).
std::string rules_listing_text(const records::RuleMap& rules, std::size_t limit = redaction::kBoundaryBodyLimit);

boost::asio::awaitable<http::Reply> list_rules(const RulesContext& ctx);
boost::asio::awaitable<http::Reply> create_rule(const RulesContext& ctx, const http::Request& request);
boost::asio::awaitable<http::Reply> update_rule(const RulesContext& ctx, const http::Request& request);
boost::asio::awaitable<http::Reply> delete_rule(const RulesContext& ctx, const http::Request& request);

// GET and POST /api/rules, PATCH and DELETE /api/rules/:rule_id.
void register_rule_routes(http::Router& router, RulesContext ctx);

}  // namespace ombrel::tasks
