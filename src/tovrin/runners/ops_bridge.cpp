#include "tovrin/runners/ops_bridge.hpp"

#include "core/text/text.hpp"
#include "embedded/scripts.hpp"
#include "json/codec.hpp"
#include "redaction/json_redaction.hpp"
#include "tovrin/runners/script_run.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ombrel::tovrin {

namespace {

std::unexpected<OpsBridgeError> failure(std::string message, std::string code = "bridge_error") {
  std::uint16_t status = ops_bridge_status(code);
  return std::unexpected(OpsBridgeError{std::move(message), std::move(code), status});
}

}  // namespace

std::uint16_t ops_bridge_status(std::string_view code) {
  if (code == "bad_request") return 400;
  if (code == "refused" || code == "connect_failed") return 409;
  if (code == "unsupported") return 501;
  return 502;
}

boost::asio::awaitable<std::expected<nlohmann::json, OpsBridgeError>> run_ops_bridge(const Layout& layout,
                                                                                     nlohmann::json request,
                                                                                     OpsBridgeOptions options) {
  InstallRuntime runtime = layout.ops_bridge_runtime();
  if (!runtime.module_path) {
    co_return std::unexpected(
        OpsBridgeError{"no Tovrin Agent source checkout resolved for the ops bridge", "no_bridge", 501});
  }
  const std::string& home = layout.agent_home_trimmed();

  ScriptRun bridge;
  bridge.interpreter = std::move(runtime.interpreter);
  bridge.inline_source = embedded::ops_bridge_script();
  bridge.cwd = runtime.install.value_or(home);
  bridge.env("HOME", layout.home()).env("TOVRIN_HOME", home).env("TOVRIN_ROOT", layout.root());
  bridge.module_path = std::move(*runtime.module_path);
  bridge.input = request.dump();
  bridge.deadline = options.timeout;
  bridge.max_output = options.max_output;
  auto run = co_await run_script(std::move(bridge));
  if (!run) {
    const auto& e = run.error();
    switch (e.kind) {
      case core::process::RunError::Kind::kSpawn:
        co_return failure("failed to spawn Python ops bridge: " + e.message, "no_bridge");
      case core::process::RunError::Kind::kWrite:
        co_return failure("failed to write ops bridge request: " + e.message);
      case core::process::RunError::Kind::kTimedOut:
        co_return failure("ops bridge timed out after 60 seconds");
      case core::process::RunError::Kind::kIo:
        co_return failure(fmt::format("ops bridge {} task failed: {}", e.stream == 2 ? "stderr" : "stdout", e.message));
    }
  }

  const std::string stdout_text = core::utf8_lossy(run->stdout_bytes);
  const std::string stderr_text = core::utf8_lossy(run->stderr_bytes);
  std::string_view output = core::trim(stdout_text);
  if (output.empty()) {
    co_return failure(
        fmt::format("empty ops bridge output; status={}; stderr={}", run->status.to_string(), stderr_text));
  }
  auto parsed = json::parse(output);
  if (!parsed) {
    co_return failure(fmt::format("failed to decode ops bridge response: {}; stdout={}; stderr={}",
                                  parsed.error().text(), stdout_text, stderr_text));
  }
  const nlohmann::json& reply = *parsed;
  if (reply.is_object()) {
    if (auto ok = reply.find("ok"); ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
      auto value = reply.find("value");
      co_return redaction::sanitize_json_for_display(value == reply.end() ? nlohmann::json(nullptr) : *value);
    }
  }
  std::string code = "bridge_error";
  std::string message = "ops bridge failed";
  if (reply.is_object()) {
    if (auto c = reply.find("code"); c != reply.end() && c->is_string()) code = c->get<std::string>();
    if (auto m = reply.find("error"); m != reply.end() && m->is_string()) message = m->get<std::string>();
  }
  co_return failure(std::move(message), std::move(code));
}

}  // namespace ombrel::tovrin
