#include "agents/catalog_routes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "chat/send/send.hpp"
#include "core/runtime/blocking.hpp"
#include "http/url/query.hpp"
#include "http/url/query_records.hpp"
#include "json/record.hpp"
#include "tovrin/files/model_catalog.hpp"
#include "agents/route_errors.hpp"

namespace ombrel::agents {

namespace asio = boost::asio;

namespace {

using Ctx = std::shared_ptr<const AgentRoutes>;
using chat::ChatScope;

struct NativeCommand {
  std::string_view name;
  std::string_view alias;
  std::string_view description;
};

constexpr std::array<NativeCommand, 3> kNativeEntries{{
    {"new", "reset", "Start a fresh Ombrel chat"},
    {"title", "", "Rename the current Ombrel chat"},
    {"voice", "", "Show Ombrel voice/STT/TTS status and where to configure it"},
}};

// Chat stops a turn itself, yet the menu offers /stop with the agent's own
// commands.
constexpr std::string_view kListedPassthroughExtra = "stop";

constexpr std::string_view kPassthroughDescription = "Pass through to Tovrin CLI slash command handling";
constexpr std::string_view kUnsupportedDescription = "CLI-only command; not supported inside Ombrel chat";

std::string_view unsupported_description(std::string_view name) {
  if (name == "paste") return "Use Ombrel attachments instead; base64 is saved to disk before Tovrin spawn";
  if (name == "browser") return "CLI-only browser connection; requires explicit terminal use for safety";
  return kUnsupportedDescription;
}

bool has_name(const std::vector<SlashCommandEntry>& catalog, std::string_view name) {
  return std::any_of(catalog.begin(), catalog.end(), [&](const SlashCommandEntry& e) { return e.name == name; });
}

bool names_or_aliases(const std::vector<SlashCommandEntry>& catalog, std::string_view name) {
  return std::any_of(catalog.begin(), catalog.end(), [&](const SlashCommandEntry& e) {
    return e.name == name || std::find(e.aliases.begin(), e.aliases.end(), name) != e.aliases.end();
  });
}

void add_if_new(std::vector<SlashCommandEntry>& catalog, std::string_view name, ChatScope scope,
                std::string_view description) {
  if (has_name(catalog, name)) return;
  catalog.push_back(SlashCommandEntry{std::string(name), {}, scope, std::string(description)});
}

void sort_by_name(std::vector<SlashCommandEntry>& catalog) {
  // std::string's operator< compares bytes as unsigned chars. Names are
  // unique (every entry is added only under a new name), so no order of
  // equals needs keeping.
  std::sort(catalog.begin(), catalog.end(),
                   [](const SlashCommandEntry& a, const SlashCommandEntry& b) { return a.name < b.name; });
}

std::vector<SlashCommandEntry> builtin_commands() {
  std::vector<SlashCommandEntry> catalog;
  for (const auto& native : kNativeEntries) {
    SlashCommandEntry entry{std::string(native.name), {}, ChatScope::native, std::string(native.description)};
    if (!native.alias.empty()) entry.aliases.emplace_back(native.alias);
    catalog.push_back(std::move(entry));
  }
  for (std::string_view name : chat::PASSTHROUGH_COMMANDS) {
    add_if_new(catalog, name, ChatScope::passthrough, kPassthroughDescription);
  }
  add_if_new(catalog, kListedPassthroughExtra, ChatScope::passthrough, kPassthroughDescription);
  for (std::string_view name : chat::UNSUPPORTED_COMMANDS) {
    add_if_new(catalog, name, ChatScope::unsupported, unsupported_description(name));
  }
  return catalog;
}

http::Reply catalog_reply(const std::vector<SlashCommandEntry>& catalog) {
  return http::json_reply(json::to_text(catalog));
}

asio::awaitable<http::Reply> get_model_catalog(Ctx ctx, http::Request& request) {
  auto query = http::read_query<http::ModelCatalogQuery>(request);
  if (!query) co_return std::move(query.error());
  // The id names a folder under the platform's root: nothing else may reach
  // the platform.
  if (query->agent_id && !tovrin::is_valid_agent_profile_id(*query->agent_id)) {
    co_return http::error_response(400, tovrin::kInvalidAgentProfileIdMessage);
  }
  nlohmann::json catalog = co_await tovrin::run_model_catalog_script(
      *ctx->pool, *ctx->diag, ctx->layout, std::move(query->agent_id),
      tovrin::model_catalog_timeout(ctx->duration_scale));
  co_return http::json_reply(json::to_text(catalog));
}

asio::awaitable<http::Reply> list_slash_commands(Ctx ctx, http::Request&) {
  std::string home = ctx->layout->home();
  auto catalog = co_await core::blocking(*ctx->pool, [home] { return build_slash_command_catalog(home); });
  co_return catalog_reply(catalog);
}

asio::awaitable<http::Reply> list_skill_slash_commands(Ctx ctx, http::Request& request) {
  auto query = http::read_query<http::ModelCatalogQuery>(request);
  if (!query) co_return std::move(query.error());
  auto summaries = co_await ctx->skills->effective_skills(std::move(query->agent_id));
  if (!summaries) co_return kAgentsErrors.reply(summaries.error());
  std::string home = ctx->layout->home();
  auto catalog = co_await core::blocking(*ctx->pool, [home] { return build_slash_command_catalog(home); });
  co_return catalog_reply(with_effective_skills(std::move(catalog), *summaries));
}

using Handler = asio::awaitable<http::Reply> (*)(Ctx, http::Request&);

http::Handler bind_handler(const Ctx& ctx, Handler handler) {
  return [ctx, handler](http::Request& request) { return handler(ctx, request); };
}

}  // namespace

std::vector<SlashCommandEntry> build_slash_command_catalog(std::string_view home) {
  std::vector<SlashCommandEntry> catalog = builtin_commands();
  for (auto& skill : chat::collect_skill_catalog(home)) {
    if (names_or_aliases(catalog, skill.name)) continue;
    catalog.push_back(
        SlashCommandEntry{std::move(skill.name), std::move(skill.aliases), skill.kind, std::move(skill.description)});
  }
  sort_by_name(catalog);
  return catalog;
}

std::vector<SlashCommandEntry> with_effective_skills(std::vector<SlashCommandEntry> catalog,
                                                     const std::vector<skills::EffectiveSkillSummary>& summaries) {
  std::erase_if(catalog, [](const SlashCommandEntry& e) { return e.scope == ChatScope::skill; });
  for (const auto& summary : summaries) {
    if (summary.availability != "available") continue;
    add_if_new(catalog, summary.name, ChatScope::skill, summary.description);
  }
  sort_by_name(catalog);
  return catalog;
}

void register_catalog_routes(http::Router& router, std::shared_ptr<const AgentRoutes> routes) {
  http::RouteTraits relayed;
  relayed.in_owner_broker_set = true;
  router.get("/api/models/catalog", bind_handler(routes, &get_model_catalog), relayed);
  router.get("/api/slash-commands", bind_handler(routes, &list_slash_commands));
}

void register_owner_set_catalog_routes(http::Router& set, std::shared_ptr<const AgentRoutes> routes) {
  set.get("/api/slash-commands", bind_handler(routes, &list_skill_slash_commands));
}

}  // namespace ombrel::agents

template <>
struct ombrel::json::Record<ombrel::agents::SlashCommandEntry> {
  using T = ombrel::agents::SlashCommandEntry;
  static constexpr std::string_view name = "SlashCommandEntry";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::aliases>("aliases"),
      field<&T::scope>("scope"),
      field<&T::description>("description"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::agents::SlashCommandEntry);
