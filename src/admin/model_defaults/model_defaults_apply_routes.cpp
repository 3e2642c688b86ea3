#include "admin/model_defaults/model_defaults_apply_routes.hpp"

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "admin/model_defaults/model_defaults.hpp"
#include "admin/model_defaults/model_defaults_apply.hpp"
#include "admin/model_defaults/model_defaults_routes.hpp"
#include "admin/profile_routes.hpp"
#include "admin/route_errors.hpp"
#include "tovrin/files/config_file.hpp"
#include "auth/guard/guards.hpp"
#include "core/runtime/blocking.hpp"
#include "cron/listing.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"
#include "store/app_store.hpp"
#include "tovrin/agents/agent_registry.hpp"
#include "tovrin/discovery.hpp"
#include "tovrin/files/model_catalog.hpp"
#include "tovrin/agents/profile_admin.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::admin {

namespace asio = boost::asio;

namespace {

using records::ModelDefaultsApplyItem;

constexpr std::string_view kApplyAdminLabel = "Tovrin admin request";

// The request's checks and the defaults to apply: the body, the same-origin
// guard, the defaults adopted from the root config.yaml, copied and
// validated. Nothing has been written when this answers with a reply.
asio::awaitable<std::expected<AppliedDefaults, http::Reply>> prepare_apply(const AdminService& service,
                                                                          http::Request& request) {
  auto body = http::read_json_payload<records::ModelDefaultsApplyRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kApplyAdminLabel); !same) {
    co_return std::unexpected(kAdminErrors.reply(same.error()));
  }
  co_await sync_model_defaults_from_config(service);
  records::ModelDefaultsPayload current;
  {
    auto locked = co_await service.store()->store()->read();
    current = clone_model_defaults(locked->config);
  }
  if (auto valid = validate_model_defaults(current); !valid) {
    co_return std::unexpected(kAdminErrors.reply(valid.error()));
  }
  AppliedDefaults out;
  out.chain = clone_fallback_list(current);
  out.primary = std::move(current.primary);
  out.override_existing = body->override_existing;
  co_return out;
}

http::Reply apply_reply(std::string target, const AppliedDefaults& defaults, std::vector<ModelDefaultsApplyItem> items) {
  records::ModelDefaultsApplyReply reply;
  reply.target = std::move(target);
  reply.override_existing = defaults.override_existing;
  reply.primary = defaults.primary;
  reply.fallbacks = defaults.chain;
  reply.fallback = clone_model_pair_if_set(defaults.chain);
  reply.summary = count_apply_outcomes(items);
  reply.items = std::move(items);
  reply.schema_note = std::string(tovrin::model_defaults_schema_note());
  reply.safety_note = std::string(tovrin::model_defaults_bulk_write_note());
  return http::json_reply(json::to_text(reply));
}

std::vector<ApplyProfile> list_apply_profiles(const AdminService& service) {
  const std::string& root = service.layout().root();
  std::vector<ApplyProfile> out;
  for (auto& summary : list_profile_dirs_with_default(root, "default", service.home())) {
    ApplyProfile profile;
    profile.config_path = tovrin::ProfileHome::named(root, summary.name).config_yaml();
    profile.name = std::move(summary.name);
    profile.label = std::move(summary.config_path_label);
    profile.provider = std::move(summary.provider);
    profile.model = std::move(summary.model);
    out.push_back(std::move(profile));
  }
  return out;
}

asio::awaitable<ModelDefaultsApplyItem> apply_to_profile(const AdminService& service, const ApplyProfile& profile,
                                                         const AppliedDefaults& defaults) {
  const std::string agent_id = profile.name == "default" ? std::string("kivo") : profile.name;
  const nlohmann::json catalog = co_await tovrin::run_model_catalog_script(
      service.context().blocking, service.context().diag, service.layout_ptr(), agent_id,
      tovrin::model_catalog_timeout(service.duration_scale()));
  if (auto skipped = check_profile_defaults(catalog, profile, defaults)) co_return std::move(*skipped);
  co_return co_await core::blocking(service.context().blocking, [&service, &profile, &defaults] {
    return write_profile_defaults(profile, defaults, {service.home(), service.clock(), service.context().files});
  });
}

// The store's agents brought in line with the profiles on disk, and saved.
asio::awaitable<core::Result<void>> refresh_agents(const AdminService& service) {
  auto scan = co_await core::blocking(service.context().blocking, [&service] {
    return tovrin::read_agent_registry_files(service.layout(), tovrin::agent_avatars_dir(service.data_dir()));
  });
  std::vector<tovrin::TovrinProfile> inventory;
  std::vector<std::string> profile_dirs;
  for (const auto& profile : scan.profiles) {
    inventory.push_back({profile.id, false});
    profile_dirs.push_back(profile.id);
  }
  auto committed = co_await service.store()->commit(
      [&](store::AppStore& app) {
        tovrin::load_agent_registry(app, scan, service.clock());
        tovrin::sync_agents_with_profiles(app, inventory, profile_dirs, service.clock());
      },
      store::Durability::sync);
  co_return std::move(committed.saved);
}

// The store's scheduled jobs brought in line with the job files, and saved.
// The files are read under the job-file mutex before the store is locked.
asio::awaitable<core::Result<void>> refresh_cron_jobs(const AdminService& service) {
  cron::CronService& cron = *service.cron();
  auto permit = co_await cron.lock_job_files();
  // The ids are gathered with the files, so the write lock is held for
  // lookups and swaps only.
  cron::PreparedCronFiles prepared = co_await core::blocking(service.context().blocking, [&cron] {
    return cron::prepare_cron_job_files(cron::read_cron_job_files(cron.agent_home(), cron.clock()));
  });
  auto committed = co_await service.store()->commit(
      [&](store::AppStore& app) { return cron::apply_prepared_cron_job_files(app.cron_jobs, std::move(prepared)); },
      store::Durability::sync);
  // The records the files replaced are freed here, with the lock let go.
  co_return std::move(committed.saved);
}

using Handler = asio::awaitable<http::Reply> (*)(const AdminService&, http::Request&);

asio::awaitable<http::Reply> call_apply(std::shared_ptr<const AdminService> service, Handler handler,
                                        http::Request& request) {
  co_return co_await handler(*service, request);
}

}  // namespace

asio::awaitable<http::Reply> apply_model_defaults_to_profiles(const AdminService& service, http::Request& request) {
  auto prepared = co_await prepare_apply(service, request);
  if (!prepared) co_return std::move(prepared.error());
  const AppliedDefaults& defaults = *prepared;
  const auto profiles =
      co_await core::blocking(service.context().blocking, [&service] { return list_apply_profiles(service); });
  std::vector<ModelDefaultsApplyItem> items;
  items.reserve(profiles.size());
  // One after another: each profile's catalogue is a child of its own.
  for (const auto& profile : profiles) items.push_back(co_await apply_to_profile(service, profile, defaults));
  if (auto saved = co_await refresh_agents(service); !saved) co_return http::error_response(500, saved.error().message);
  co_return apply_reply("profiles", defaults, std::move(items));
}

asio::awaitable<http::Reply> apply_model_defaults_to_cron_jobs(const AdminService& service, http::Request& request) {
  auto prepared = co_await prepare_apply(service, request);
  if (!prepared) co_return std::move(prepared.error());
  const AppliedDefaults& defaults = *prepared;
  auto root = co_await core::blocking(service.context().blocking, [&service, &defaults] {
    return apply_chain_to_root_config(service.layout().root(), defaults, service.home(), service.clock(),
                                      service.context().files);
  });
  std::vector<ModelDefaultsApplyItem> items;
  if (root) {
    items = cron_job_items(*root, defaults);
  } else {
    items.push_back(cron_root_failure(std::move(root.error())));
  }
  if (auto saved = co_await refresh_cron_jobs(service); !saved) {
    co_return http::error_response(500, saved.error().message);
  }
  co_return apply_reply("cron_jobs", defaults, std::move(items));
}

void register_model_defaults_apply_routes(http::Router& router, std::shared_ptr<const AdminService> service) {
  const auto bind = http::route_binder(service, &call_apply);
  router.post("/api/tovrin/model-defaults/apply-profiles", bind(&apply_model_defaults_to_profiles));
  if (service->cron()) router.post("/api/tovrin/model-defaults/apply-cron-jobs", bind(&apply_model_defaults_to_cron_jobs));
}

}  // namespace ombrel::admin
