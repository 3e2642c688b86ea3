#include "tasks/rules.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "core/text/unicode.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"
#include "redaction/registry.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "tasks/listing_limit.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::tasks {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRuleSaveFailed = "Could not save rule changes";
constexpr std::string_view kRuleTooLarge =
    "Rule is too large to show: each of its texts must stay within redaction's limits (1 MiB, 10,000 masked "
    "credentials)";
constexpr std::string_view kHeading = "## ";
constexpr std::string_view kTagsMarker = "**Tags:**";

// Every rule text is shown back through redaction, which gives up on texts
// past its limits: such a rule could be stored but never read.
std::optional<http::Reply> refuse_unshowable(std::initializer_list<std::string_view> texts,
                                             const std::optional<std::vector<std::string>>& tags) {
  for (std::string_view text : texts) {
    if (!redaction::fits_display_redaction(text)) return http::error_response(413, kRuleTooLarge);
  }
  if (!tags) return std::nullopt;
  for (const std::string& tag : *tags) {
    if (!redaction::fits_display_redaction(tag)) return http::error_response(413, kRuleTooLarge);
  }
  return std::nullopt;
}

std::string_view text_of(const std::optional<std::string>& text) { return text ? *text : std::string_view(); }

http::Reply rule_not_found(std::string_view id) {
  return http::error_response(404, "Rule not found: " + std::string(id));
}

std::string_view strip_repeated_prefix(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// Lines split at "\n", a "\r" before it removed; no empty line after a
// final "\n".
template <class F>
void for_each_line(std::string_view text, F&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The last "**Tags:**" line of a section names its tags; the marker is
// matched as written.
std::vector<std::string> section_tags(std::string_view body) {
  std::vector<std::string> tags;
  for_each_line(body, [&](std::string_view line) {
    const std::string_view trimmed = core::trim(line);
    if (!trimmed.starts_with(kTagsMarker)) return;
    tags.clear();
    std::string_view rest = core::trim(strip_repeated_prefix(trimmed, kTagsMarker));
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = core::trim(rest.substr(0, comma));
      if (!piece.empty()) tags.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  });
  return tags;
}

struct Section {
  std::string title;
  std::string body;
};

records::Rule finish_section(const Section& section, const core::Clock& clock) {
  records::Rule rule =
      new_rule(section.title, std::string(core::trim(section.body)), rule_category(section.title), clock);
  rule.tags = section_tags(section.body);
  return rule;
}

// Commits a change to the rules, on disk before the reply. A failed write
// leaves the change in memory for the next save that succeeds.
template <class F>
asio::awaitable<store::Committed<store::CommitValue<F>>> commit_rules(const RulesContext& ctx, F mutation,
                                                                      std::string_view reason) {
  co_return co_await ctx.store->commit(std::move(mutation), store::Durability::sync, reason);
}

// Fills the empty table from RULES.md. The file is read on the blocking pool
// with no store lock held; the commit then imports only when the table is
// still empty, so two first listings import once. Fails only when rules
// were imported and their write failed.
asio::awaitable<core::Result<void>> import_rules_if_empty(const RulesContext& ctx) {
  {
    auto locked = co_await ctx.store->store()->read();
    if (!locked->rules.empty()) co_return core::Result<void>{};
  }
  auto text = co_await core::blocking(*ctx.pool, [path = rules_file_path(ctx.home)] { return read_rules_file(path); });
  if (!text) co_return core::Result<void>{};
  std::vector<records::Rule> parsed = parse_rules_markdown(*text, *ctx.clock);
  if (parsed.empty()) co_return core::Result<void>{};
  auto committed = co_await commit_rules(
      ctx,
      [&](store::AppStore& store) {
        if (!store.rules.empty()) return store::unchanged();
        for (auto& rule : parsed) {
          std::string id = rule.id;
          store.rules.insert_or_assign(std::move(id), std::move(rule));
        }
        return store::Mutated<>{};
      },
      "import_rules");
  co_return std::move(committed.saved);
}

}  // namespace

std::filesystem::path rules_file_path(std::string_view home) {
  return tovrin::ProfileHome(tovrin::platform_root_in(home)).rules_file();
}

records::Rule new_rule(std::string title, std::string content, std::string category, const core::Clock& clock) {
  records::Rule rule;
  rule.id = core::uuid_v4();
  rule.title = std::move(title);
  rule.content = std::move(content);
  rule.category = std::move(category);
  rule.created_at = core::DateTime::from_time_point(clock.wall_now());
  rule.updated_at = rule.created_at;
  return rule;
}

std::string rule_category(std::string_view title) {
  struct Choice {
    std::array<std::string_view, 2> words;
    std::string_view category;
  };
  static constexpr std::array<Choice, 4> kChoices{{
      {{"drive", "folder"}, "drive-org"},
      {{"file", "naming"}, "file-naming"},
      {{"agent", "behavior"}, "agent-behavior"},
      {{"operational", "policy"}, "operational"},
  }};
  const std::string lower = core::to_lower_full(title);
  for (const Choice& choice : kChoices) {
    for (std::string_view word : choice.words) {
      if (lower.find(word) != std::string::npos) return std::string(choice.category);
    }
  }
  return "custom";
}

std::vector<records::Rule> parse_rules_markdown(std::string_view text, const core::Clock& clock) {
  std::vector<records::Rule> rules;
  Section current;
  for_each_line(text, [&](std::string_view line) {
    const std::string_view trimmed = core::trim(line);
    if (trimmed.starts_with(kHeading)) {
      if (!current.title.empty()) rules.push_back(finish_section(current, clock));
      current.title = std::string(strip_repeated_prefix(trimmed, kHeading));
      current.body.clear();
      return;
    }
    if (current.title.empty()) return;
    current.body.append(line);
    current.body.push_back('\n');
  });
  if (!current.title.empty()) rules.push_back(finish_section(current, clock));
  return rules;
}

std::optional<std::string> read_rules_file(const std::filesystem::path& path) {
  auto text = core::read_file(path, kRulesFileLimit);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string rules_listing_text(const records::RuleMap& rules, std::size_t limit) {
  std::vector<const records::Rule*> order;
  order.reserve(rules.size());
  for (const auto& [id, rule] : rules) order.push_back(&rule);
  // Rules equal in both keys have no order of their own.
  std::sort(order.begin(), order.end(), [](const records::Rule* a, const records::Rule* b) {
    if (a->pinned != b->pinned) return a->pinned;
    return a->updated_at > b->updated_at;
  });
  return bounded_listing_text(order, limit);
}

asio::awaitable<http::Reply> list_rules(const RulesContext& ctx) {
  if (!co_await import_rules_if_empty(ctx)) co_return http::error_response(500, kRuleSaveFailed);
  std::string text;
  {
    auto locked = co_await ctx.store->store()->read();
    text = rules_listing_text(locked->rules);
  }
  co_return http::json_reply(std::move(text));
}

asio::awaitable<http::Reply> create_rule(const RulesContext& ctx, const http::Request& request) {
  auto payload = http::read_json_payload<records::CreateRulePayload>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto refused = refuse_unshowable(
          {payload->title, payload->content, payload->category, text_of(payload->agent_id)}, payload->tags)) {
    co_return std::move(*refused);
  }
  records::Rule rule =
      new_rule(std::move(payload->title), std::move(payload->content), std::move(payload->category), *ctx.clock);
  rule.agent_id = std::move(payload->agent_id);
  if (payload->tags) rule.tags = std::move(*payload->tags);
  auto committed = co_await commit_rules(
      ctx, [&](store::AppStore& store) { store.rules.insert_or_assign(rule.id, rule); }, "create_rule");
  if (!committed.saved) co_return http::error_response(500, kRuleSaveFailed);
  co_return http::json_reply(json::to_text(rule));
}

asio::awaitable<http::Reply> update_rule(const RulesContext& ctx, const http::Request& request) {
  const std::string id(request.param("rule_id").value_or(""));
  auto payload = http::read_json_payload<records::UpdateRulePayload>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto refused = refuse_unshowable(
          {text_of(payload->title), text_of(payload->content), text_of(payload->category)}, payload->tags)) {
    co_return std::move(*refused);
  }
  auto committed = co_await commit_rules(
      ctx,
      [&](store::AppStore& store) -> store::Mutated<std::optional<records::Rule>> {
        auto found = store.rules.find(id);
        if (found == store.rules.end()) return store::unchanged(std::nullopt);
        records::Rule& rule = found->second;
        if (payload->title) rule.title = std::move(*payload->title);
        if (payload->content) rule.content = std::move(*payload->content);
        if (payload->category) rule.category = std::move(*payload->category);
        if (payload->tags) rule.tags = std::move(*payload->tags);
        if (payload->pinned) rule.pinned = *payload->pinned;
        rule.updated_at = core::DateTime::from_time_point(ctx.clock->wall_now());
        return {rule};
      },
      "update_rule");
  if (!committed.value) co_return rule_not_found(id);
  if (!committed.saved) co_return http::error_response(500, kRuleSaveFailed);
  co_return http::json_reply(json::to_text(*committed.value));
}

asio::awaitable<http::Reply> delete_rule(const RulesContext& ctx, const http::Request& request) {
  const std::string id(request.param("rule_id").value_or(""));
  auto committed = co_await commit_rules(
      ctx,
      [&](store::AppStore& store) {
        const bool erased = store.rules.erase(id) != 0;
        return store::Mutated{erased, erased};
      },
      "delete_rule");
  if (!committed.value) co_return rule_not_found(id);
  if (!committed.saved) co_return http::error_response(500, kRuleSaveFailed);
  co_return http::empty_reply(204);
}

void register_rule_routes(http::Router& router, RulesContext ctx) {
  auto shared = std::make_shared<const RulesContext>(std::move(ctx));
  const auto bind = http::route_binder(shared);
  router.get("/api/rules", [shared](http::Request&) { return list_rules(*shared); });
  router.post("/api/rules", bind(&create_rule));
  router.patch("/api/rules/:rule_id", bind(&update_rule));
  router.del("/api/rules/:rule_id", bind(&delete_rule));
}

}  // namespace ombrel::tasks
