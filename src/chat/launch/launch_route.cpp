#include "chat/launch/launch_route.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "chat/intake/native_binding.hpp"
#include "chat/launch/reasoning_bridge.hpp"
#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "core/text/unicode.hpp"
#include "store/app_store.hpp"
#include "store/paths.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/files/model_catalog.hpp"
#include "tovrin/files/native_files.hpp"
#include "tovrin/native/native_resolve.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::chat {

namespace {

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = core::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return core::ascii_lower(a) == core::ascii_lower(b);
}

// The YAML value of a config.yaml text, or none when it does not parse.
std::optional<YAML::Node> parse_config_yaml_value(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string model_string(const YAML::Node& model, const char* key) {
  try {
    const YAML::Node value = model[key];
    if (!value) return {};
    return tovrin::yaml_string(value).value_or(std::string());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

namespace {

boost::asio::awaitable<tovrin::ModelRoute> resolve_route_off_thread(const LaunchRouteRequest& request,
                                                                    const LaunchRoutePlan& plan) {
  co_return co_await core::blocking(*request.pool, [layout = request.layout, provider = plan.requested_provider,
                                                    model = plan.requested_model, agent = request.agent_id,
                                                    resume = plan.resume_session_id, diag = request.diag] {
    return resolve_launch_route(*layout, provider, model, agent, resume, *diag);
  });
}

}  // namespace

std::string agent_display_label(const std::optional<std::string>& display_name, std::string_view agent_id) {
  std::string_view base = display_name ? core::trim(*display_name) : std::string_view();
  if (base.empty()) base = core::trim(agent_id);
  if (base.empty()) return "Agent";
  const core::Utf8Step first = core::utf8_decode_at(base, 0);
  if (!first.valid) return std::string(base);
  return core::upper_full_of(first.scalar) + std::string(base.substr(first.length));
}

bool as_voice_coordinator_session(const records::Session& session) {
  return session.source && session.source->starts_with("voice-coordinator:");
}

std::optional<std::string> drop_if_equal(std::optional<std::string> text, bool flag,
                                         const std::optional<std::string>& reference) {
  if (flag && reference && text && *text == *reference) return std::nullopt;
  return text;
}

std::optional<std::string> resolve_stale_resume_session(std::string_view agent_id, std::string_view profile_home,
                                                        const std::optional<std::string>& requested,
                                                        const core::DiagOutput& diag) {
  if (!requested) return std::nullopt;
  const std::string_view id = core::trim(*requested);
  if (id.empty()) return std::nullopt;
  if (tovrin::native_session_exists(profile_home, id)) return std::string(id);
  diag.line(
      fmt::format("[chat-stale-resume] agent='{}' requested_session='{}' missing; starting fresh with Ombrel context",
                  agent_id, id));
  return std::nullopt;
}

SessionRouteOverrides session_route_overrides(const records::Session& session,
                                              const std::optional<std::string>& resume_session_id) {
  return SessionRouteOverrides{
      session.provider_override,
      session.model_override,
      !resume_session_id && session.source == "bot-chat" && session.name == "Bot Chat",
  };
}

SessionRouteOverrides merge_route_overrides(std::optional<SessionRouteOverrides> found) {
  return found ? std::move(*found) : SessionRouteOverrides{};
}

tovrin::ModelRoute resolve_launch_route(const tovrin::Layout& layout, const std::optional<std::string>& requested_provider,
                                const std::optional<std::string>& requested_model, std::string_view agent_id,
                                const std::optional<std::string>& resume_session_id, const core::DiagOutput& diag) {
  auto provider = non_blank_trimmed(requested_provider);
  auto model = non_blank_trimmed(requested_model);
  if (!provider && !model) {
    return tovrin::resolve_session_model_route(layout, std::nullopt, std::nullopt, agent_id, resume_session_id, diag);
  }
  tovrin::ModelRoute route{std::move(provider), std::move(model)};
  if (route.provider && route.model) return route;
  const tovrin::ModelRoute native =
      tovrin::resolve_session_model_route(layout, std::nullopt, std::nullopt, agent_id, resume_session_id, diag);
  if (!route.provider) route.provider = native.provider;
  if (!route.model) route.model = native.model;
  return route;
}

RuntimeRouteConfig parse_runtime_route_config(std::string_view config_yaml) {
  RuntimeRouteConfig out;
  const auto doc = parse_config_yaml_value(config_yaml);
  if (!doc || !doc->IsMap()) return out;
  try {
    const YAML::Node model = (*doc)["model"];
    if (!model || !model.IsMap()) return out;
    out.api_mode = model_string(model, "api_mode");
    out.openai_runtime = model_string(model, "openai_runtime");
    out.provider = model_string(model, "provider");
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

RuntimeRouteConfig read_runtime_route_config(std::string_view profile_home, const core::DiagOutput& diag) {
  const auto text = tovrin::read_platform_file(tovrin::ProfileHome(std::string(profile_home)).config_yaml(),
                                                 tovrin::kMaxPlatformConfigBytes, diag);
  if (!text) return {};
  return parse_runtime_route_config(*text);
}

bool classify_runtime_route(std::string_view api_mode, std::string_view openai_runtime,
                            std::string_view config_provider, std::string_view route_provider) {
  const std::string c = core::ascii_lower(core::trim(config_provider));
  const std::string_view route = core::trim(route_provider);
  const std::string e = core::ascii_lower(route.empty() ? core::trim(config_provider) : route);
  const bool provider_match = c.empty() || c == e || (e == "custom" && c.starts_with("custom:"));
  constexpr std::string_view kCodexAppServer = "codex_app_server";
  if (equals_ignoring_ascii_case(core::trim(api_mode), kCodexAppServer) && provider_match) return true;
  return equals_ignoring_ascii_case(core::trim(openai_runtime), kCodexAppServer) &&
         (e.empty() || e == "auto" || e == "openai" || e == "openai-codex");
}

std::optional<std::string> launch_reasoning_effort(const std::optional<LaunchContext>& context) {
  if (!context) return std::nullopt;
  if (!context->reasoning_level) return "low";
  if (*context->reasoning_level == "profile") return std::nullopt;
  return context->reasoning_level;
}

std::optional<std::string> launch_context_text(const std::optional<LaunchContext>& context, std::time_t now) {
  if (!context) return std::nullopt;
  return fmt::format("Current date and time: {}. {}", format_local_date_text(now),
                     context->location_note.value_or(std::string()));
}


ModelSelectionCheck catalog_model_selection_check(core::BlockingPool& pool, const core::DiagOutput& diag,
                                                  std::shared_ptr<const tovrin::Layout> layout,
                                                  std::chrono::steady_clock::duration timeout) {
  return [pool = &pool, diag = &diag, layout = std::move(layout), timeout](
             std::string agent_id, std::string provider,
             std::string model) -> boost::asio::awaitable<std::expected<void, runs::ChatLaunchError>> {
    const nlohmann::json catalog =
        co_await tovrin::run_model_catalog_script(*pool, *diag, layout, std::move(agent_id), timeout);
    auto checked = tovrin::check_model_selection(catalog, provider, model);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return std::expected<void, runs::ChatLaunchError>{};
  };
}

boost::asio::awaitable<std::expected<LaunchRoutePlan, runs::ChatLaunchError>> check_launch_route(
    LaunchRouteRequest request, ModelSelectionCheck check_selection) {
  LaunchRoutePlan plan;
  plan.context = std::move(request.context);

  std::optional<std::string> resume = request.resume_session_id;
  if (plan.context && request.store && request.session_id) {
    std::optional<std::optional<std::string>> coordinator_native;
    {
      auto store = co_await request.store->read();
      const auto found = store->sessions.find(*request.session_id);
      if (found != store->sessions.end() && as_voice_coordinator_session(found->second)) {
        coordinator_native = found->second.tovrin_session_id;
      }
    }
    if (coordinator_native) {
      // A voice coordinator never resumes its own stored native session.
      plan.voice_coordinator = true;
      resume = drop_if_equal(std::move(resume), true, *coordinator_native);
    }
  }

  plan.resume_session_id = co_await core::blocking(
      *request.pool, [agent = request.agent_id, home = request.profile_home, resume, diag = request.diag] {
        return resolve_stale_resume_session(agent, home, resume, *diag);
      });

  std::optional<SessionRouteOverrides> found;
  if (request.store && request.session_id) {
    auto store = co_await request.store->read();
    const auto session = store->sessions.find(*request.session_id);
    if (session != store->sessions.end()) found = session_route_overrides(session->second, plan.resume_session_id);
  }
  const SessionRouteOverrides overrides = merge_route_overrides(std::move(found));

  const bool context_route = plan.context && plan.context->provider && plan.context->model;
  if (context_route) {
    plan.requested_provider = plan.context->provider;
    plan.requested_model = plan.context->model;
  } else {
    plan.requested_provider = overrides.provider_override;
    plan.requested_model = overrides.model_override;
  }

  if (overrides.bot_chat_first_send) {
    co_return std::unexpected(core::Error{
        fmt::format("Bot Chat first send is unavailable: Tovrin must advertise {} before Ombrel can create the "
                    "hidden canonical session",
                    kBotChatRegistryFeature),
        core::ErrorCode::unavailable});
  }

  if (!context_route && (plan.requested_provider || plan.requested_model)) {
    const tovrin::ModelRoute requested =
        co_await resolve_route_off_thread(request, plan);
    auto checked = co_await check_selection(request.agent_id, requested.provider.value_or(std::string()),
                                            requested.model.value_or(std::string()));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }

  plan.route = co_await resolve_route_off_thread(request, plan);

  if (request.quick_conversations) {
    const RuntimeRouteConfig config = co_await core::blocking(
        *request.pool,
        [home = request.profile_home, diag = request.diag] { return read_runtime_route_config(home, *diag); });
    if (classify_runtime_route(config.api_mode, config.openai_runtime, config.provider,
                               plan.route.provider.value_or(std::string()))) {
      co_return std::unexpected(
          core::Error{std::string(kQuickConversationsCodexRuntimeMessage), core::ErrorCode::invalid_input});
    }
  }

  plan.reasoning_effort = launch_reasoning_effort(plan.context);
  plan.context_text =
      launch_context_text(plan.context, std::chrono::system_clock::to_time_t(request.clock->wall_now()));
  co_return plan;
}

}  // namespace ombrel::chat
