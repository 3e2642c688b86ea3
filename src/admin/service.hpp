#pragma once

// The administration subsystem's service: what its routes share. It holds
// where the platform lives, the authentication settings the same-origin
// check reads, and the secrets mutex, under which every save and delete
// reads, renders and writes .env and the catalogue, so two changes never
// lose each other's work. The model defaults keep their copy of the root
// route in the store. The platform files its views read at every request are
// kept parsed while they stay unchanged.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/platform_files.hpp"
#include "auth/state.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "cron/service.hpp"
#include "http/routing/route_sets.hpp"
#include "plugins/service.hpp"
#include "store/service.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/runners/ops_bridge.hpp"

namespace ombrel::admin {

// What the administration routes take from the environment, read once at
// start-up (api/tool_settings/admin_settings.hpp): the admin status reports which profile TOVRIN_PROFILE asks for
// and which provider key variables are set (never their values).
struct AdminSettings {
  // TOVRIN_PROFILE's raw value; none when unset.
  std::optional<std::string> tovrin_profile;
  // The provider key variables (records::kEnvHealthKeys) that are set, even
  // to the empty value.
  std::vector<std::string> provider_keys_set;

  bool provider_key_set(std::string_view key) const {
    return std::find(provider_keys_set.begin(), provider_keys_set.end(), key) != provider_keys_set.end();
  }
};

class AdminService : public std::enable_shared_from_this<AdminService> {
 public:
  AdminService(const core::ServiceContext& context, std::shared_ptr<const tovrin::Layout> layout,
               std::shared_ptr<const auth::AuthState> auth, tovrin::OpsBridgeOptions bridge_options = {},
               store::StoreServicePtr store = nullptr, double duration_scale = 1.0, std::string data_dir = {},
               cron::CronServicePtr cron = nullptr, AdminSettings settings = {},
               std::shared_ptr<plugins::PluginsService> plugins = nullptr)
      : context_(context),
        layout_(std::move(layout)),
        auth_(std::move(auth)),
        bridge_options_(bridge_options),
        store_(std::move(store)),
        duration_scale_(duration_scale),
        data_dir_(std::move(data_dir)),
        cron_(std::move(cron)),
        settings_(std::move(settings)),
        files_(std::make_shared<AdminFileCache>(context_.clock)),
        plugins_(std::move(plugins)) {}

  // The secrets, config and connectors routes on the main router. The
  // service must be held by a shared_ptr: the routes keep it.
  void register_routes(http::RouteSets& routes) const;

  // Where the pages, the secrets catalogue and the webhook evidence read time.
  core::Clock& clock() const { return context_.clock; }
  const core::ServiceContext& context() const { return context_; }
  const tovrin::Layout& layout() const { return *layout_; }
  const std::shared_ptr<const tovrin::Layout>& layout_ptr() const { return layout_; }
  // The account's home: the secrets live in its .tovrin folder.
  const std::string& home() const { return layout_->home(); }
  const auth::AuthConfig& auth_config() const { return auth_->config; }
  const tovrin::OpsBridgeOptions& bridge_options() const { return bridge_options_; }
  // Held on the blocking pool for the whole of one save or delete; never
  // across an await.
  std::mutex& secrets_mutex() const { return secrets_mutex_; }
  // The store, whose settings hold the model defaults; without it the
  // model-defaults routes are not served.
  const store::StoreServicePtr& store() const { return store_; }
  // The configuration's scale for long waits (OMBREL_TEST_DURATION_SCALE):
  // the CLI runners' limits and the model catalogue's bound.
  double duration_scale() const { return duration_scale_; }
  // This service's data folder, where the agents' avatars are kept.
  const std::string& data_dir() const { return data_dir_; }
  // The scheduled jobs' service (its job-file mutex and clock); without it
  // the scheduler's chain is not applied.
  const cron::CronServicePtr& cron() const { return cron_; }
  // What start-up read from the environment for the admin status.
  const AdminSettings& settings() const { return settings_; }
  // Set when adopting config.yaml's route could not be saved, so the next
  // read saves again even though the store already holds that route.
  std::atomic<bool>& model_defaults_save_pending() const { return model_defaults_save_pending_; }
  // The parsed platform files of the views; thread-safe.
  AdminFileCache* files() const { return files_.get(); }

  // The plugins service, whose doctor answers the plugin-health routes
  // (without it those routes are not served).
  const std::shared_ptr<plugins::PluginsService>& plugins() const { return plugins_; }

 private:
  core::ServiceContext context_;
  std::shared_ptr<const tovrin::Layout> layout_;
  std::shared_ptr<const auth::AuthState> auth_;
  tovrin::OpsBridgeOptions bridge_options_;
  mutable std::mutex secrets_mutex_;
  store::StoreServicePtr store_;
  double duration_scale_ = 1.0;
  std::string data_dir_;
  cron::CronServicePtr cron_;
  AdminSettings settings_;
  mutable std::atomic<bool> model_defaults_save_pending_{false};
  std::shared_ptr<AdminFileCache> files_;
  std::shared_ptr<plugins::PluginsService> plugins_;
};

}  // namespace ombrel::admin
