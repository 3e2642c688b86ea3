#include "skills/skill_routes.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <expected>
#include <string>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "http/json_payload.hpp"
#include "http/url/query_records.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"
#include "records/platform/skills.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"
#include "skills/files/installed_skills.hpp"
#include "skills/route_errors.hpp"
#include "skills/service.hpp"
#include "skills/files/skill_files.hpp"

namespace ombrel::skills {

namespace asio = boost::asio;

namespace {

using Handler = asio::awaitable<http::Reply> (*)(const SkillsService&, http::Request&);

// Keeps the service alive for as long as the request runs.
asio::awaitable<http::Reply> call(std::shared_ptr<const SkillsService> service, Handler handler,
                                  http::Request& request) {
  co_return co_await handler(*service, request);
}

std::string param(const http::Request& request, std::string_view name) {
  return std::string(request.param(name).value_or(""));
}

nlohmann::json entry_value(const SkillFileEntry& e) {
  return {{"mtime", e.mtime}, {"name", e.name}, {"relative_path", e.relative_path}, {"size", e.size}};
}

asio::awaitable<http::Reply> list_skills(const SkillsService& service, http::Request&) {
  auto listed = co_await core::blocking(service.context().blocking,
                                        [&layout = service.layout()] { return list_installed_skills(layout); });
  if (!listed) co_return kSkillsErrors.reply(listed.error());
  co_return http::json_reply(json::to_text(*listed));
}

// The skills the platform itself resolves for the profile named by
// "agent_id" (none: the default agent), in the platform's order. Reads no
// principal: the relaying broker has already admitted the request.
asio::awaitable<http::Reply> list_effective_skills(const SkillsService& service, http::Request& request) {
  auto query = http::read_query<http::ModelCatalogQuery>(request);
  if (!query) co_return std::move(query.error());
  auto listed = co_await service.effective_skills(std::move(query->agent_id));
  if (!listed) co_return kSkillsErrors.reply(listed.error());
  co_return http::json_reply(json::to_text(*listed));
}

asio::awaitable<http::Reply> list_files(const SkillsService& service, http::Request& request) {
  auto listed = co_await core::blocking(
      service.context().blocking, [root = service.layout().skills_dir(), name = param(request, "skill_name"),
                                   files = &service.context().files] { return list_skill_files(root, name, *files); });
  if (!listed) co_return kSkillsErrors.reply(listed.error());
  nlohmann::json files = nlohmann::json::array();
  for (const SkillFileEntry& e : listed->files) files.push_back(entry_value(e));
  co_return http::json_value_reply({{"files", std::move(files)}, {"path", listed->dir}});
}

asio::awaitable<http::Reply> read_file(const SkillsService& service, http::Request& request) {
  auto read = co_await core::blocking(
      service.context().blocking,
      [root = service.layout().skills_dir(), name = param(request, "skill_name"), path = param(request, "file_path"),
       files = &service.context().files] { return read_skill_file(root, name, path, *files); });
  if (!read) co_return kSkillsErrors.reply(read.error());
  co_return http::json_reply(skill_file_display_body(read->path, read->content));
}

asio::awaitable<http::Reply> write_file(const SkillsService& service, http::Request& request) {
  std::string name = param(request, "skill_name");
  std::string path = param(request, "file_path");
  auto payload = http::read_json_payload<records::SkillFileWriteRequest>(request);
  if (!payload) co_return std::move(payload.error());
  core::Result<std::string> written =
      std::unexpected(core::Error{"Failed to write skill file: background task failed", core::ErrorCode::unspecified});
  try {
    written =
        co_await core::blocking(service.context().blocking,
                                [root = service.layout().skills_dir(), name = std::move(name), path = std::move(path),
                                 content = std::move(payload->content), files = &service.context().files] {
                                  return write_skill_file(root, name, path, content, *files);
                                });
  } catch (const std::exception&) {
    // The pool could not take the write (no thread could be started), or
    // the write ran out of memory: the atomic replacement leaves the old
    // file either way.
  }
  if (!written) co_return kSkillsErrors.reply(written.error());
  co_return http::json_value_reply({{"ok", true}, {"path", *written}});
}

}  // namespace

std::string skill_file_display_body(std::string_view path, std::string_view content) {
  nlohmann::json shown = {{"path", std::string(path)}};
  shown = redaction::sanitize_json_for_display(std::move(shown));
  shown["content"] = skill_file_masked_view(content);
  return redaction::write_compact_json(shown);
}

void register_skill_routes(http::Router& router, std::shared_ptr<const SkillsService> service) {
  const auto bind = http::route_binder(std::move(service), &call);
  router.get("/api/skills", bind(&list_skills));
  router.get("/api/skills/:skill_name/files", bind(&list_files));
  // The file's text goes out as its own display form (skill_file_display_body):
  // the boundary would cut the paths written in it to their last part and
  // rewrite JSON held in it, and an edit saved from that would write the cut
  // text into the skill.
  http::RouteTraits display_form;
  display_form.boundary.whole_reply = true;
  router.get("/api/skills/:skill_name/files/*file_path", bind(&read_file), display_form);
  router.put("/api/skills/:skill_name/files/*file_path", bind(&write_file));
}

void register_owner_set_routes(http::Router& set, std::shared_ptr<const SkillsService> service) {
  const auto bind = http::route_binder(std::move(service), &call);
  set.get("/api/skills", bind(&list_effective_skills));
}

}  // namespace ombrel::skills
