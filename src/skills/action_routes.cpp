#include "skills/action_routes.hpp"

#include <exception>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "http/error_status.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"
#include "records/platform/skills.hpp"
#include "skills/route_errors.hpp"
#include "skills/service.hpp"
#include "skills/skill_actions.hpp"
#include "skills/skills_hub.hpp"
#include "tovrin/runners/cli_run.hpp"

namespace ombrel::skills {

namespace asio = boost::asio;

namespace {

using Handler = asio::awaitable<http::Reply> (*)(const SkillsService&, http::Request&);

// Keeps the service alive for as long as the request runs.
asio::awaitable<http::Reply> call(std::shared_ptr<const SkillsService> service, Handler handler,
                                  http::Request& request) {
  co_return co_await handler(*service, request);
}

asio::awaitable<http::Reply> command_reply(const SkillsService& service, std::vector<std::string> args) {
  auto result = co_await tovrin::run_skills_cli(std::move(args), service.cli_timing());
  if (!result) co_return kSkillsErrors.reply(result.error());
  co_return http::json_reply(json::to_text(*result));
}

asio::awaitable<http::Reply> skill_command(const SkillsService& service, http::Request& request,
                                           std::string_view verb) {
  std::string name(request.param("skill_name").value_or(""));
  if (auto refused = refuse_option_like(name, kInvalidSkillName)) co_return kSkillsErrors.reply(*refused);
  co_return co_await command_reply(service, {"skills", std::string(verb), std::move(name)});
}

asio::awaitable<http::Reply> check_skill(const SkillsService& service, http::Request& request) {
  co_return co_await skill_command(service, request, "check");
}

asio::awaitable<http::Reply> update_skill(const SkillsService& service, http::Request& request) {
  co_return co_await skill_command(service, request, "update");
}

asio::awaitable<http::Reply> remove_skill(const SkillsService& service, http::Request& request) {
  core::Result<std::string> removed =
      std::unexpected(core::Error{"Failed to uninstall skill: background task failed", core::ErrorCode::unspecified});
  try {
    removed = co_await core::blocking(
        service.context().blocking,
        [root = service.layout().skills_dir(), name = std::string(request.param("skill_name").value_or("")),
         files = &service.context().files] { return uninstall_skill(root, name, *files); });
  } catch (const std::exception&) {
    // The pool could not take the removal: nothing was removed.
  }
  if (!removed) co_return kSkillsErrors.reply(removed.error());
  co_return http::json_value_reply({{"ok", true}, {"removed", *removed}});
}

asio::awaitable<http::Reply> hub_search(const SkillsService& service, http::Request& request) {
  auto payload = http::read_json_payload<records::SkillHubSearchRequest>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto refused = refuse_option_like(payload->query, kInvalidHubQuery)) co_return kSkillsErrors.reply(*refused);
  co_return co_await command_reply(service, {"skills", "search", std::move(payload->query)});
}

asio::awaitable<http::Reply> hub_identifier_command(const SkillsService& service, http::Request& request,
                                                    std::string_view verb) {
  auto payload = http::read_json_payload<records::SkillHubIdentifierRequest>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto refused = refuse_option_like(payload->identifier, kInvalidHubIdentifier)) {
    co_return kSkillsErrors.reply(*refused);
  }
  std::vector<std::string> args{"skills", std::string(verb), std::move(payload->identifier)};
  // Installing asks no question of the operator, who chose it on the page.
  if (verb == "install") args.emplace_back("--yes");
  co_return co_await command_reply(service, std::move(args));
}

asio::awaitable<http::Reply> hub_inspect(const SkillsService& service, http::Request& request) {
  co_return co_await hub_identifier_command(service, request, "inspect");
}

asio::awaitable<http::Reply> hub_install(const SkillsService& service, http::Request& request) {
  co_return co_await hub_identifier_command(service, request, "install");
}

asio::awaitable<http::Reply> hub_script_reply(const SkillsService& service, HubScript script,
                                              std::vector<std::string> args) {
  auto value = co_await run_hub_script(script, std::move(args), service.layout().skills_hub_interpreter(),
                                       service.layout().home(), service.cli_timing());
  if (!value) co_return kSkillsErrors.reply(value.error());
  co_return http::json_value_reply(*value);
}

asio::awaitable<http::Reply> hub_search_structured(const SkillsService& service, http::Request& request) {
  auto payload = http::read_json_payload<records::SkillHubSearchRequest>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto refused = refuse_option_like(payload->query, kInvalidHubQuery)) co_return kSkillsErrors.reply(*refused);
  co_return co_await hub_script_reply(service, HubScript::search, {std::move(payload->query)});
}

asio::awaitable<http::Reply> hub_browse_structured(const SkillsService& service, http::Request& request) {
  auto payload = http::read_json_payload<records::SkillHubBrowseRequest>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto refused = refuse_option_like(records::effective_hub_source(*payload), kInvalidHubSource)) {
    co_return kSkillsErrors.reply(*refused);
  }
  co_return co_await hub_script_reply(service, HubScript::browse, hub_browse_arguments(*payload));
}

}  // namespace

void register_skill_action_routes(http::Router& router, std::shared_ptr<const SkillsService> service) {
  const auto bind = http::route_binder(std::move(service), &call);
  router.del("/api/skills/:skill_name", bind(&remove_skill));
  router.post("/api/skills/:skill_name/check", bind(&check_skill));
  router.post("/api/skills/:skill_name/update", bind(&update_skill));
  router.post("/api/skills/hub/search", bind(&hub_search));
  router.post("/api/skills/hub/search-structured", bind(&hub_search_structured));
  router.post("/api/skills/hub/browse-structured", bind(&hub_browse_structured));
  router.post("/api/skills/hub/inspect", bind(&hub_inspect));
  router.post("/api/skills/hub/install", bind(&hub_install));
}

}  // namespace ombrel::skills
