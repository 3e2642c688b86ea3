#include "voice/vision_probe.hpp"

#include <optional>

#include "chat/profile_home.hpp"
#include "chat/run_activity.hpp"
#include "core/blocking.hpp"
#include "core/process/run.hpp"
#include "core/text.hpp"
#include "embedded/scripts.hpp"
#include "tovrin/discovery.hpp"

namespace ombrel::voice {

boost::asio::awaitable<bool> check_model_supports_vision(std::string profile_name, std::string provider,
                                                         std::string model, std::chrono::steady_clock::duration limit) {
  // The two texts reach the platform's code through the environment.
  if (!chat::is_valid_route_identifier(provider) || !chat::is_valid_route_identifier(model)) co_return false;

  // The profile's quick worker would be asked first; none runs in this
  // service yet, so the script always answers.
  auto command = co_await core::blocking([profile_name, provider, model]() -> std::optional<core::process::Command> {
    // The name becomes a folder and the child's TOVRIN_PROFILE.
    if (!chat::checked_profile_home(profile_name)) return std::nullopt;
    const tovrin::Layout layout = tovrin::current_layout();
    const std::optional<std::string> install = layout.install_dir();
    auto script = tovrin::write_embedded_script(layout, embedded::vision_probe_script());
    if (!script) return std::nullopt;
    core::process::Command cmd(layout.interpreter(install));
    cmd.arg(*script);
    auto [home, profile] = layout.profile_home(profile_name);
    cmd.env("TOVRIN_HOME", home).env("TOVRIN_ROOT", layout.root());
    if (profile) {
      cmd.env("TOVRIN_PROFILE", *profile);
    } else {
      cmd.env_remove("TOVRIN_PROFILE");
    }
    cmd.env("OM_VISION_PROVIDER", provider).env("OM_VISION_MODEL", model);
    if (auto pythonpath = layout.module_path(install)) cmd.env("PYTHONPATH", *pythonpath);
    if (install) cmd.cwd = *install;
    return cmd;
  });
  if (!command) co_return false;

  core::process::RunOptions options;
  options.deadline = limit;
  options.max_stdout = 64 * 1024;
  options.max_stderr = 64 * 1024;
  auto ran = co_await core::process::run(std::move(*command), std::move(options));
  if (!ran || !ran->status.success()) co_return false;
  const std::string text = core::utf8_lossy(ran->stdout_bytes);
  co_return core::trim(text) == "yes";
}

}  // namespace ombrel::voice
