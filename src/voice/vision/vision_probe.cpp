#include "voice/vision/vision_probe.hpp"

#include <optional>

#include "core/runtime/blocking.hpp"
#include "core/text/text.hpp"
#include "embedded/scripts.hpp"
#include "tovrin/model_route.hpp"
#include "tovrin/runners/script_run.hpp"
#include "voice/quick/quick_worker.hpp"

#include <nlohmann/json.hpp>

namespace ombrel::voice {

namespace {

// The script's answer; the caller has checked provider and model.
boost::asio::awaitable<bool> run_vision_probe_script(core::BlockingPool& pool,
                                                     std::shared_ptr<const tovrin::Layout> layout_ptr,
                                                     std::string profile_name, std::string provider,
                                                     std::string model, std::chrono::steady_clock::duration limit) {
  auto probe = co_await core::blocking(pool, [layout_ptr, profile_name, provider,
                                              model]() -> std::optional<tovrin::ScriptRun> {
    const tovrin::Layout& layout = *layout_ptr;
    // The name becomes a folder and the child's TOVRIN_PROFILE.
    if (!layout.checked_profile_home(profile_name)) return std::nullopt;
    auto script = tovrin::install_script(layout, embedded::vision_probe_script());
    if (!script) return std::nullopt;
    auto [home, profile] = layout.profile_home(profile_name);
    script->env("TOVRIN_HOME", home).env("TOVRIN_ROOT", layout.root());
    if (profile) {
      script->env("TOVRIN_PROFILE", *profile);
    } else {
      script->env_remove("TOVRIN_PROFILE");
    }
    script->env("OM_VISION_PROVIDER", provider).env("OM_VISION_MODEL", model);
    return std::move(*script);
  });
  if (!probe) co_return false;

  probe->deadline = limit;
  probe->max_output = 64 * 1024;
  auto ran = co_await tovrin::run_script(std::move(*probe));
  if (!ran || !ran->status.success()) co_return false;
  const std::string text = core::utf8_lossy(ran->stdout_bytes);
  co_return core::trim(text) == "yes";
}

}  // namespace

boost::asio::awaitable<bool> check_model_supports_vision(core::BlockingPool& pool,
                                                         std::shared_ptr<QuickWorkers> workers,
                                                         std::shared_ptr<const tovrin::Layout> layout,
                                                         std::string profile_name, std::string provider,
                                                         std::string model, std::chrono::steady_clock::duration limit) {
  // The two texts reach the platform's code through the environment.
  if (!tovrin::is_valid_route_identifier(provider) || !tovrin::is_valid_route_identifier(model)) co_return false;
  // Only a worker already running and announced is asked: starting one is
  // slower than the script.
  if (workers && workers->ready_worker(profile_name)) {
    nlohmann::json request = {{"op", "sees_images"}, {"provider", provider}, {"model", model}};
    auto reply = co_await workers->ask_quick_worker(profile_name, std::move(request), kQuickSeesImagesLimit);
    if (reply && reply->is_object()) {
      auto sees = reply->find("sees");
      if (sees != reply->end() && sees->is_boolean()) co_return sees->get<bool>();
    }
  }
  co_return co_await run_vision_probe_script(pool, std::move(layout), std::move(profile_name), std::move(provider),
                                             std::move(model), limit);
}

}  // namespace ombrel::voice
