#include "admin/model_defaults/model_defaults_routes.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin/model_defaults/model_defaults.hpp"
#include "admin/profile_routes.hpp"
#include "admin/route_errors.hpp"
#include "tovrin/files/config_file.hpp"
#include "auth/guard/guards.hpp"
#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"
#include "store/app_store.hpp"
#include "tovrin/discovery.hpp"
#include "tovrin/files/model_catalog.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::admin {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAdminLabel = "Tovrin admin request";
constexpr std::string_view kRootAgentId = "kivo";
// config.yaml and jobs.json are small; a larger file counts as unreadable.
constexpr std::size_t kPlatformFileCap = std::size_t{16} << 20;

std::filesystem::path root_config_path(const AdminService& service) {
  return tovrin::ProfileHome::named(service.layout().root(), tovrin::kDefaultProfileName).config_yaml();
}

// The root config.yaml's text for an update: a missing file is an empty one;
// any other failure (unreadable, too large, not UTF-8) stops the update, so
// a file that is there is never replaced by one holding only the route.
std::expected<std::string, std::string> read_root_config_for_update(const std::filesystem::path& path) {
  auto text = core::read_file(path, kPlatformFileCap);
  if (!text) {
    if (text.error().errno_value == ENOENT) return std::string();
    return std::unexpected("read config failed: " + text.error().message);
  }
  if (!core::is_valid_utf8(*text)) return std::unexpected(std::string("read config failed: the file is not valid UTF-8"));
  return std::move(*text);
}

struct FileFacts {
  std::vector<records::AdminProfileSummary> profiles;
  CronJobCounts counts;
};

FileFacts read_file_facts(const std::string& root, const std::string& home, AdminFileCache* files) {
  FileFacts out;
  out.profiles = list_profile_dirs_with_default(root, "default", home, files);
  if (auto counts = files->cron_counts(tovrin::ProfileHome(root).cron_jobs())) out.counts = *counts;
  return out;
}

http::Reply view_reply(const AdminResult<records::ModelDefaultsReply>& view) {
  if (!view) return kAdminErrors.reply(view.error());
  return http::json_reply(json::to_text(*view));
}

using Handler = asio::awaitable<http::Reply> (*)(const AdminService&, http::Request&);

asio::awaitable<http::Reply> call(std::shared_ptr<const AdminService> service, Handler handler,
                                  http::Request& request) {
  co_return co_await handler(*service, request);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> write_root_model_defaults(
    const std::filesystem::path& path, const records::ModelDefaultPair& primary,
    const std::vector<records::ModelDefaultPair>& chain, const std::string& home, const core::Clock& clock,
    core::FileSystem& files) {
  auto lock = tovrin::lock_platform_file(path);
  auto current = read_root_config_for_update(path);
  if (!current) return std::unexpected(std::move(current.error()));
  auto edited = edit_config_yaml_model(*current, primary, chain);
  if (!edited) return std::unexpected(std::move(edited.error()));
  return tovrin::write_profile_config_with_backup(path, *edited, {home, clock, files});
}

asio::awaitable<void> sync_model_defaults_from_config(const AdminService& service) {
  auto config = co_await core::blocking(
      service.context().blocking,
      [path = root_config_path(service).string(), files = service.files()]() -> std::optional<ConfigModelDefaults> {
        auto route = files->root_route(path);
        return route ? std::optional(*route) : std::nullopt;
      });
  if (!config) co_return;
  auto& pending = service.model_defaults_save_pending();
  // Most reads find the store in step: they look under the read lock and
  // leave the write lock to writers.
  {
    auto locked = co_await service.store()->store()->read();
    if (!model_defaults_differ(locked->config, *config) && !pending.load()) co_return;
  }
  auto committed = co_await service.store()->commit(
      [&](store::AppStore& app) -> store::Mutated<> {
        const bool differ = model_defaults_differ(app.config, *config);
        if (!differ && !pending.exchange(false)) return store::unchanged();
        if (differ) assign_model_defaults(app.config, config->primary, config->chain);
        return {};
      },
      store::Durability::sync);
  if (committed.changed && !committed.saved) {
    pending = true;
    service.context().diag.line("Model defaults sync: failed to persist store after adopting config.yaml values");
  }
}

asio::awaitable<AdminResult<records::ModelDefaultsReply>> read_model_defaults(const AdminService& service,
                                                                              const http::Headers& headers) {
  if (auto same = auth::require_same_origin(service.auth_config(), headers, kAdminLabel); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  co_await sync_model_defaults_from_config(service);
  records::ModelDefaultsPayload current;
  {
    auto locked = co_await service.store()->store()->read();
    current = clone_model_defaults(locked->config);
  }
  auto facts = co_await core::blocking(
      service.context().blocking, [root = service.layout().root(), home = service.home(), files = service.files()] {
        return read_file_facts(root, home, files);
      });
  records::ModelDefaultsReply view;
  view.primary = std::move(current.primary);
  view.fallback = clone_model_pair_if_set(current.fallbacks);
  view.fallbacks = std::move(current.fallbacks);
  view.profiles = std::move(facts.profiles);
  view.cron_jobs_total = facts.counts.total;
  view.cron_jobs_with_overrides = facts.counts.with_overrides;
  view.schema_note = std::string(tovrin::model_defaults_schema_note());
  view.safety_note = std::string(tovrin::model_defaults_bulk_write_note());
  co_return view;
}

asio::awaitable<http::Reply> get_model_defaults(const AdminService& service, http::Request& request) {
  co_return view_reply(co_await read_model_defaults(service, request.headers));
}

asio::awaitable<http::Reply> update_model_defaults(const AdminService& service, http::Request& request) {
  auto payload = http::read_json_payload<records::ModelDefaultsPayload>(request);
  if (!payload) co_return std::move(payload.error());
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kAdminLabel); !same) {
    co_return kAdminErrors.reply(same.error());
  }
  if (auto valid = validate_model_defaults(*payload); !valid) co_return kAdminErrors.reply(valid.error());
  const auto chain = clone_fallback_list(*payload);
  // Checked as sent: the catalogue compares exactly.
  const nlohmann::json catalog = co_await tovrin::run_model_catalog_script(
      service.context().blocking, service.context().diag, service.layout_ptr(), std::string(kRootAgentId),
      tovrin::model_catalog_timeout(service.duration_scale()));
  if (auto ok = tovrin::check_model_selection(catalog, payload->primary.provider, payload->primary.model); !ok) {
    co_return kAdminErrors.reply(ok.error());
  }
  for (const auto& pair : chain) {
    if (auto ok = tovrin::check_model_selection(catalog, pair.provider, pair.model); !ok) {
      co_return kAdminErrors.reply(ok.error());
    }
  }
  const records::ModelDefaultPair primary{std::string(core::trim(payload->primary.provider)),
                                          std::string(core::trim(payload->primary.model))};
  auto written = co_await core::blocking(service.context().blocking, [&service, &primary, &chain] {
    return write_root_model_defaults(root_config_path(service), primary, chain, service.home(), service.clock(),
                                     service.context().files);
  });
  if (!written) co_return http::error_response(500, "Failed to update root config.yaml: " + written.error());
  service.context().diag.line(
      fmt::format("Model defaults saved; root config.yaml updated (backup: {})", written->value_or("none")));
  auto committed = co_await service.store()->commit(
      [&](store::AppStore& app) { assign_model_defaults(app.config, primary, chain); }, store::Durability::sync);
  if (!committed.saved) co_return http::error_response(500, committed.saved.error().message);
  co_return view_reply(co_await read_model_defaults(service, request.headers));
}

void register_model_defaults_routes(http::Router& router, std::shared_ptr<const AdminService> service) {
  const auto bind = http::route_binder(service, &call);
  router.get("/api/tovrin/model-defaults", bind(&get_model_defaults));
  router.patch("/api/tovrin/model-defaults", bind(&update_model_defaults));
}

}  // namespace ombrel::admin
