#include "kanban/bridge/bridge.hpp"

#include "core/time/clock.hpp"
#include "core/text/text.hpp"
#include "embedded/scripts.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "kanban/bridge/bridge_python.hpp"
#include "kanban/route_errors.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/runners/script_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>

#include <nlohmann/json.hpp>

namespace ombrel::kanban {

namespace {

using Duration = core::Clock::Duration;
using Kind = KanbanBridgeError::Kind;

std::unexpected<KanbanBridgeError> bridge_failure(Kind kind, std::string text) {
  return std::unexpected(KanbanBridgeError{kind, std::move(text)});
}

// As error_response redacts what it shows.
std::string redacted(std::string_view text) {
  return redaction::redact_text(text, redaction::PathPolicy::Basename, true).text;
}

Duration scaled(Duration d, double scale) {
  if (!(scale > 0.0) || scale >= 1.0) return d;
  auto out = std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(d.count() * scale));
  return std::max<Duration>(out, std::chrono::milliseconds(1));
}

std::expected<tovrin::ScriptRun, KanbanBridgeError> plan_child(const KanbanSettings& settings) {
  const KanbanPlaces& places = settings.places;
  auto agent_home = resolve_bridge_agent_home(places);
  if (!agent_home) return bridge_failure(Kind::kFailed, agent_home.error().message);
  const auto install = kanban_agent_dir(places);
  auto python = resolve_kanban_bridge_python(places);
  if (!python) return std::unexpected(std::move(python.error()));
  const auto& layout = settings.layout;
  if (!layout) return bridge_failure(Kind::kFailed, layout.error().message);

  tovrin::ScriptRun script;
  script.interpreter = std::move(*python);
  script.inline_source = std::string(embedded::kanban_bridge_script());
  script.cwd = install.value_or(*agent_home);
  script.env("HOME", layout->home())
      .env("TOVRIN_HOME", *agent_home)
      .env("TOVRIN_ROOT", layout->root())
      .env("PYTHONPATH", kanban_bridge_pythonpath(places));
  return script;
}

std::expected<nlohmann::json, KanbanBridgeError> refusal_of(const nlohmann::json& reply) {
  std::string code = "bridge_error";
  std::string error = "unknown bridge error";
  if (reply.is_object()) {
    if (auto c = reply.find("code"); c != reply.end() && c->is_string()) code = c->get<std::string>();
    if (auto e = reply.find("error"); e != reply.end() && e->is_string()) error = e->get<std::string>();
  }
  return bridge_failure(Kind::kFailed, redacted(code + ": " + error));
}

}  // namespace

KanbanBridge::KanbanBridge(KanbanSettings settings)
    : settings_(std::move(settings)), slots_(std::max<std::size_t>(settings_.max_children, 1)) {}

Duration KanbanBridge::deadline() const { return scaled(settings_.deadline, settings_.duration_scale); }

Duration KanbanBridge::terminate_grace() const { return scaled(settings_.terminate_grace, settings_.duration_scale); }

boost::asio::awaitable<std::expected<nlohmann::json, KanbanBridgeError>> KanbanBridge::run(
    KanbanBridgeRequest request) {
  // A client polling a board must not be able to start processes without bound.
  core::SemaphorePermit slot = co_await slots_.acquire();
  auto script = plan_child(settings_);
  if (!script) co_return std::unexpected(std::move(script.error()));

  script->input = json::dump(request);
  script->deadline = deadline();
  script->write_timeout = scaled(settings_.write_timeout, settings_.duration_scale);
  script->terminate_grace = terminate_grace();
  script->output_grace = terminate_grace();
  script->kill_wait_limit = settings_.kill_wait;
  script->max_output = settings_.max_stdout;
  script->max_stderr = settings_.max_stderr;
  auto run = co_await tovrin::run_script(std::move(*script));
  if (!run) {
    using RunKind = core::process::RunError::Kind;
    const auto& e = run.error();
    if (e.kind == RunKind::kTimedOut) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline()).count();
      co_return bridge_failure(Kind::kFailed, fmt::format("bridge_timeout: exceeded {} seconds", seconds));
    }
    if (e.kind == RunKind::kIo) {
      co_return bridge_failure(Kind::kSpawn,
                               fmt::format("{} reader failed: {}", e.stream == 2 ? "stderr" : "stdout", e.message));
    }
    co_return bridge_failure(Kind::kSpawn, e.message);
  }
  if (run->stdout_truncated) {
    co_return bridge_failure(Kind::kFailed,
                             fmt::format("bridge_output_too_large: stdout exceeded {} bytes", settings_.max_stdout));
  }
  co_return decode_kanban_bridge_output(*run);
}

boost::asio::awaitable<std::expected<nlohmann::json, KanbanBridgeError>> run_kanban_bridge(
    KanbanBridge& bridge, KanbanBridgeRequest request) {
  return bridge.run(std::move(request));
}

boost::asio::awaitable<std::expected<nlohmann::json, KanbanBridgeError>> kanban_bridge_task_detail(
    KanbanBridge& bridge, std::string task_id, std::optional<std::string> board) {
  KanbanBridgeRequest request = nlohmann::json::object();
  request["op"] = "detail";
  request["task_id"] = std::move(task_id);
  request["board"] = board ? nlohmann::json(std::move(*board)) : nlohmann::json(nullptr);
  return bridge.run(std::move(request));
}

std::expected<nlohmann::json, KanbanBridgeError> decode_kanban_bridge_output(const core::process::RunOutput& output) {
  const std::string stdout_text = core::utf8_lossy(output.stdout_bytes);
  const std::string stderr_text = core::utf8_lossy(output.stderr_bytes);
  const std::string_view trimmed = core::trim(stdout_text);
  if (trimmed.empty()) {
    return bridge_failure(Kind::kFailed, fmt::format("empty bridge output; status={}; stderr={}",
                                                     output.status.to_string(), redacted(stderr_text)));
  }
  auto parsed = json::parse(trimmed);
  if (!parsed) {
    return bridge_failure(Kind::kDecode, redacted(fmt::format("{}; stdout={}; stderr={}", parsed.error().text(),
                                                              stdout_text, stderr_text)));
  }
  const nlohmann::json& reply = *parsed;
  if (reply.is_object()) {
    auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
      auto value = reply.find("value");
      return redaction::sanitize_json_for_display(value == reply.end() ? nlohmann::json(nullptr) : *value);
    }
  }
  return refusal_of(reply);
}

core::Error kanban_bridge_error(KanbanBridgeError error) {
  std::string message;
  switch (error.kind) {
    case Kind::kSpawn:
      message = "failed to spawn Python kanban bridge: " + error.text;
      break;
    case Kind::kFailed:
      message = "kanban bridge failed: " + error.text;
      break;
    case Kind::kDecode:
      message = "failed to decode kanban bridge response: " + error.text;
      break;
  }
  struct Marker {
    std::string_view text;
    core::ErrorCode code;
  };
  constexpr std::array<Marker, 5> kMarkers{{{"bad_request:", core::ErrorCode::invalid_input},
                                            {"not_found:", core::ErrorCode::not_found},
                                            {"dependency_blocked:", core::ErrorCode::conflict},
                                            {"running_claim_owned:", core::ErrorCode::conflict},
                                            {"invalid_transition:", core::ErrorCode::conflict}}};
  for (const auto& marker : kMarkers) {
    if (message.find(marker.text) != std::string::npos) return core::Error{std::move(message), marker.code};
  }
  return core::Error{std::move(message), core::ErrorCode::upstream};
}

std::pair<std::string, std::uint16_t> kanban_bridge_error_response(KanbanBridgeError error) {
  core::Error mapped = kanban_bridge_error(std::move(error));
  const std::uint16_t status = kKanbanErrors.status(mapped.code);
  return {std::move(mapped.message), status};
}

http::Reply kanban_bridge_reply(std::expected<nlohmann::json, KanbanBridgeError> result) {
  if (!result) {
    auto [message, status] = kanban_bridge_error_response(std::move(result.error()));
    return http::error_response(status, message);
  }
  try {
    return http::json_value_reply(*result);
  } catch (const std::exception& e) {
    return http::text_reply(500, e.what());
  }
}

}  // namespace ombrel::kanban
