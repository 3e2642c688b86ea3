#include "terminals/routes.hpp"

#include <utility>
#include <vector>

#include "http/json_payload.hpp"
#include "json/record.hpp"
#include "terminals/spawn.hpp"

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
  if (!session) co_return http::error_response(session.error());
  auto view = (*session)->state.with([](const TerminalSessionState& st) { return tui_session_of(st); });
  if (!view) co_return http::error_response(500, kTabStatePoisoned);
  co_return http::json_reply(json::to_text(*view));
}

asio::awaitable<http::Reply> list_tui_sessions(TerminalServicePtr service, http::Request&) {
  auto sessions = list_terminal_sessions(service->registry());
  if (!sessions) co_return http::error_response(sessions.error());
  std::vector<TuiSession> out;
  for (const auto& state : *sessions) {
    if (state.meta.kind == TerminalTabKind::kUser) out.push_back(tui_session_of(state));
  }
  co_return http::json_reply(json::to_text(out));
}

}  // namespace

void register_routes(http::Router& router, TerminalServicePtr service) {
  using Handler = asio::awaitable<http::Reply> (*)(TerminalServicePtr, http::Request&);
  auto bind = [service](Handler handler) {
    return [service, handler](http::Request& request) { return handler(service, request); };
  };
  router.post("/api/tui/sessions", bind(&create_tui_session));
  router.get("/api/tui/sessions", bind(&list_tui_sessions));
}

}  // namespace ombrel::terminals
