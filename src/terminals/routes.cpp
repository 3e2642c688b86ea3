#include "terminals/routes.hpp"

#include <utility>
#include <vector>

#include "core/runtime/blocking.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "json/record.hpp"
#include "terminals/control.hpp"
#include "terminals/events.hpp"
#include "terminals/route_errors.hpp"
#include "terminals/shell/spawn.hpp"
#include "terminals/tabs/tab_routes.hpp"

template <>
struct ombrel::json::Record<ombrel::terminals::CreateTuiSessionPayload> {
  using T = ombrel::terminals::CreateTuiSessionPayload;
  static constexpr std::string_view name = "CreateTuiSessionPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::profile>("profile"),
      field<&T::tovrin_session_id>("tovrinSessionId"),
      field<&T::cols>("cols"),
      field<&T::rows>("rows"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::CreateTuiSessionPayload);

template <>
struct ombrel::json::Record<ombrel::terminals::TuiSession> {
  using T = ombrel::terminals::TuiSession;
  static constexpr std::string_view name = "TuiSession";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::profile>("profile"),
      field<&T::tovrin_session_id>("tovrinSessionId"),
      field<&T::started_at>("startedAt"),
      field<&T::status>("status"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::TuiSession);

template <>
struct ombrel::json::Record<ombrel::terminals::TuiResizePayload> {
  using T = ombrel::terminals::TuiResizePayload;
  static constexpr std::string_view name = "TuiResizePayload";
  static constexpr FieldInfo fields[] = {field<&T::cols>("cols"), field<&T::rows>("rows")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::TuiResizePayload);

template <>
struct ombrel::json::Record<ombrel::terminals::TuiInputPayload> {
  using T = ombrel::terminals::TuiInputPayload;
  static constexpr std::string_view name = "TuiInputPayload";
  static constexpr FieldInfo fields[] = {field<&T::data>("data")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::TuiInputPayload);

template <>
struct ombrel::json::Record<ombrel::terminals::TuiInteractivePayload> {
  using T = ombrel::terminals::TuiInteractivePayload;
  static constexpr std::string_view name = "TuiInteractivePayload";
  static constexpr FieldInfo fields[] = {field<&T::enabled>("enabled")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::TuiInteractivePayload);

template <>
struct ombrel::json::Record<ombrel::terminals::TuiInteractiveReply> {
  using T = ombrel::terminals::TuiInteractiveReply;
  static constexpr std::string_view name = "TuiInteractiveReply";
  static constexpr FieldInfo fields[] = {field<&T::enabled>("enabled")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::TuiInteractiveReply);

namespace ombrel::terminals {

namespace asio = boost::asio;

TuiSession tui_session_of(const TerminalSessionState& state) {
  return TuiSession{state.meta.id, state.meta.agent_id, state.meta.tovrin_session_id, state.meta.updated_at,
                    state.status};
}

namespace {

asio::awaitable<http::Reply> create_tui_session(TerminalServicePtr service, http::Request& request) {
  auto payload = http::read_json_payload<CreateTuiSessionPayload>(request);
  if (!payload) co_return std::move(payload.error());
  TerminalSpawnRequest spawn;
  spawn.profile = std::move(payload->profile);
  spawn.tovrin_session_id = std::move(payload->tovrin_session_id);
  spawn.cols = payload->cols;
  spawn.rows = payload->rows;
  spawn.kind = TerminalTabKind::kUser;
  auto session = co_await spawn_terminal_session(service, std::move(spawn));
  if (!session) co_return kTerminalsErrors.reply(session.error());
  auto view = (*session)->state.with([](const TerminalSessionState& st) { return tui_session_of(st); });
  if (!view) co_return http::error_response(500, kTabStatePoisoned);
  co_return http::json_reply(json::to_text(*view));
}

asio::awaitable<http::Reply> list_tui_sessions(TerminalServicePtr service, http::Request&) {
  auto sessions = list_terminal_sessions(service->registry());
  if (!sessions) co_return kTerminalsErrors.reply(sessions.error());
  std::vector<TuiSession> out;
  for (const auto& state : *sessions) {
    if (state.meta.kind == TerminalTabKind::kUser) out.push_back(tui_session_of(state));
  }
  co_return http::json_reply(json::to_text(out));
}

std::string path_id(const http::Request& request, std::string_view name) {
  return std::string(request.param(name).value_or(""));
}

http::Reply done_or_error(const ApiResult& result) {
  return result ? http::empty_reply(204) : kTerminalsErrors.reply(result.error());
}

asio::awaitable<http::Reply> delete_tui_session(TerminalServicePtr service, http::Request& request) {
  std::string id = path_id(request, "session_id");
  co_return done_or_error(co_await core::blocking(service->pool(), [service, id] {
    return close_terminal_session(service->registry(), service->tabs_path(), id, service->clock());
  }));
}

asio::awaitable<http::Reply> resize_tui_session(TerminalServicePtr service, http::Request& request) {
  std::string id = path_id(request, "session_id");
  auto payload = http::read_json_payload<TuiResizePayload>(request);
  if (!payload) co_return std::move(payload.error());
  co_return done_or_error(resize_terminal_session(*service, id, payload->cols, payload->rows, std::nullopt));
}

asio::awaitable<http::Reply> send_tui_session_input(TerminalServicePtr service, http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::error_response(500, kMissingAuthSession);
  std::string id = path_id(request, "session_id");
  auto payload = http::read_json_payload<TuiInputPayload>(request);
  if (!payload) co_return std::move(payload.error());
  co_return done_or_error(
      co_await core::blocking(service->pool(), [service, who = *caller, id, data = std::move(payload->data)] {
        return write_terminal_input(*service, who, id, data, std::nullopt);
      }));
}

asio::awaitable<http::Reply> stream_tui_session_events(TerminalServicePtr service, http::Request& request) {
  std::string id = path_id(request, "session_id");
  auto session = find_terminal_session(service->registry(), id);
  if (!session) co_return kTerminalsErrors.reply(session.error());
  if (!*session) co_return http::error_response(404, "TUI session not found");
  auto output = (*session)->output;
  session->reset();
  co_return terminal_events_reply(*output, std::move(id), TerminalEventForm::kSession, service->clock());
}

asio::awaitable<http::Reply> get_tui_interactive(TerminalServicePtr service, http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::error_response(500, kMissingAuthSession);
  co_return http::json_reply(json::to_text(TuiInteractiveReply{interactive_input_enabled(service->opt_in(), *caller)}));
}

asio::awaitable<http::Reply> set_tui_interactive(TerminalServicePtr service, http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::error_response(500, kMissingAuthSession);
  auto payload = http::read_json_payload<TuiInteractivePayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto key = terminal_actor_key(*caller);
  if (!key) co_return kTerminalsErrors.reply(key.error());
  if (auto set = service->opt_in().set(*key, payload->enabled); !set) co_return kTerminalsErrors.reply(set.error());
  co_return http::json_reply(json::to_text(TuiInteractiveReply{interactive_input_enabled(service->opt_in(), *caller)}));
}

}  // namespace

void register_routes(http::Router& router, TerminalServicePtr service) {
  const auto bind = http::route_binder(service);
  router.post("/api/tui/sessions", bind(&create_tui_session));
  router.get("/api/tui/sessions", bind(&list_tui_sessions));
  router.del("/api/tui/sessions/:session_id", bind(&delete_tui_session));
  router.post("/api/tui/sessions/:session_id/resize", bind(&resize_tui_session));
  router.post("/api/tui/sessions/:session_id/input", bind(&send_tui_session_input));
  http::RouteTraits stream;
  stream.reply = http::RouteTraits::ReplyKind::kStream;
  router.get("/api/tui/sessions/:session_id/events", bind(&stream_tui_session_events), stream);
  register_tab_routes(router, service);
  router.get("/api/tui/interactive", bind(&get_tui_interactive));
  router.post("/api/tui/interactive", bind(&set_tui_interactive));
}

}  // namespace ombrel::terminals
