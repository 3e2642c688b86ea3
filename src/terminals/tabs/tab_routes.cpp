#include "terminals/tabs/tab_routes.hpp"

#include <set>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "core/text/text.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "json/record.hpp"
#include "redaction/stream_text.hpp"
#include "terminals/events.hpp"
#include "terminals/opt_in.hpp"
#include "terminals/route_errors.hpp"
#include "terminals/shell/spawn.hpp"

template <>
struct ombrel::json::Record<ombrel::terminals::CreateTuiTabPayload> {
  using T = ombrel::terminals::CreateTuiTabPayload;
  static constexpr std::string_view name = "CreateTuiTabPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::kind>("kind"), field<&T::agent_id>("agentId"), field<&T::tovrin_session_id>("tovrinSessionId"),
      field<&T::cwd>("cwd"),   field<&T::cols>("cols"),        field<&T::rows>("rows"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::CreateTuiTabPayload);

template <>
struct ombrel::json::Record<ombrel::terminals::TuiTabSelectPayload> {
  using T = ombrel::terminals::TuiTabSelectPayload;
  static constexpr std::string_view name = "TuiTabSelectPayload";
  static constexpr FieldInfo fields[] = {field<&T::agent_id>("agentId")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::TuiTabSelectPayload);

template <>
struct ombrel::json::Record<ombrel::terminals::TuiTabInputPayload> {
  using T = ombrel::terminals::TuiTabInputPayload;
  static constexpr std::string_view name = "TuiTabInputPayload";
  static constexpr FieldInfo fields[] = {field<&T::data>("data"), field<&T::agent_id>("agentId")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::TuiTabInputPayload);

template <>
struct ombrel::json::Record<ombrel::terminals::TuiTabResizePayload> {
  using T = ombrel::terminals::TuiTabResizePayload;
  static constexpr std::string_view name = "TuiTabResizePayload";
  static constexpr FieldInfo fields[] = {field<&T::cols>("cols"), field<&T::rows>("rows"),
                                         field<&T::agent_id>("agentId")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::TuiTabResizePayload);

template <>
struct ombrel::json::Record<ombrel::terminals::TuiTabList> {
  using T = ombrel::terminals::TuiTabList;
  static constexpr std::string_view name = "TuiTabList";
  static constexpr FieldInfo fields[] = {
      field<&T::tabs>("tabs"),
      field<&T::selected_tab_id>("selectedTabId"),
      field<&T::max_tabs>("maxTabs"),
      field<&T::interactive_input_enabled>("interactiveInputEnabled"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::TuiTabList);

template <>
struct ombrel::json::Record<ombrel::terminals::TuiTabScrollback> {
  using T = ombrel::terminals::TuiTabScrollback;
  static constexpr std::string_view name = "TuiTabScrollback";
  static constexpr FieldInfo fields[] = {field<&T::tab_id>("tabId"), field<&T::data_b64>("dataB64")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::TuiTabScrollback);

namespace ombrel::terminals {

namespace asio = boost::asio;

ApiValue<TerminalTabKind> parse_tui_tab_kind(const std::optional<std::string>& kind) {
  if (!kind) return TerminalTabKind::kUser;
  std::string text = core::ascii_lower(core::trim(*kind));
  if (text.empty() || text == "user") return TerminalTabKind::kUser;
  if (text == "agent-mirror" || text == "agent_mirror" || text == "mirror") return TerminalTabKind::kAgentMirror;
  return std::unexpected(api_error(core::ErrorCode::invalid_input, "unsupported terminal tab kind: " + text));
}

ApiResult check_tui_tab_agent(TerminalService& service, const std::string& tab_id,
                              const std::optional<std::string>& agent_id) {
  auto agent = find_terminal_tab_agent(service.registry(), service.tabs_path(), tab_id, service.clock());
  if (!agent) return std::unexpected(agent.error());
  if (!*agent) return {};
  return check_expected_agent(**agent, agent_id);
}

namespace {

std::string tab_id_of(const http::Request& request) { return std::string(request.param("tab_id").value_or("")); }

http::Reply done_or_error(const ApiResult& result) {
  return result ? http::empty_reply(204) : kTerminalsErrors.reply(result.error());
}

// The query's agent, under either name; a second one is refused as a
// repeated key is.
std::expected<std::optional<std::string>, http::Reply> read_agent_query(const http::Request& request) {
  auto query = http::read_query<TuiTabAgentQuery>(request);
  if (!query) return std::unexpected(std::move(query.error()));
  if (query->agent_id && query->agent_id_snake) {
    return std::unexpected(http::query_rejection(http::query_detail::duplicate_field("agentId")));
  }
  return query->agent_id ? std::move(query->agent_id) : std::move(query->agent_id_snake);
}

ApiValue<TuiTabList> list_tabs(TerminalService& service, const records::AuthSession& caller) {
  auto live = list_terminal_sessions(service.registry());
  if (!live) return std::unexpected(live.error());
  TuiTabList list;
  std::set<std::string> ids;
  for (const auto& state : *live) {
    list.tabs.push_back(live_tab_view(state));
    ids.insert(state.meta.id);
  }
  auto stored = load_terminal_tabs_file(service.tabs_path(), service.clock());
  for (const auto& meta : collect_user_tab_metas(stored.tabs)) {
    if (!ids.contains(meta.id)) list.tabs.push_back(restored_tab_view(meta));
  }
  list.selected_tab_id = selected_tab_id_snapshot(service.registry());
  if (!list.selected_tab_id) {
    auto again = load_terminal_tabs_file(service.tabs_path(), service.clock());
    for (const auto& tab : list.tabs) {
      if (again.selected_tab_id == tab.id) list.selected_tab_id = tab.id;
    }
  }
  list.interactive_input_enabled = interactive_input_enabled(service.opt_in(), caller);
  return list;
}

ApiResult select_tab(TerminalService& service, const std::string& id, const std::optional<std::string>& agent_id) {
  TerminalTabRegistry& registry = service.registry();
  auto live = find_terminal_session(registry, id);
  if (!live) return std::unexpected(live.error());
  if (*live) {
    auto view = terminal_tab_view(**live);
    if (!view) return std::unexpected(view.error());
    if (auto guard = check_expected_agent(view->agent_id, agent_id); !guard) return guard;
  }
  const std::string trimmed(core::trim(id));
  if (trimmed.empty()) return std::unexpected(api_error(core::ErrorCode::invalid_input, "terminal tab id is required"));
  auto named = find_terminal_session(registry, trimmed);
  if (!named) return std::unexpected(named.error());
  if (*named && is_agent_mirror_session(**named)) {
    return std::unexpected(
        api_error(core::ErrorCode::forbidden, "Agent mirror tabs are not part of the persisted tab selection"));
  }
  if (!*named) {
    bool stored = false;
    for (const auto& meta : collect_user_tab_metas(load_terminal_tabs_file(service.tabs_path(), service.clock()).tabs)) {
      stored = stored || meta.id == trimmed;
    }
    if (!stored) return std::unexpected(api_error(core::ErrorCode::not_found, kTabNotFound));
  }
  if (!registry.selected.run([&](std::optional<std::string>& selected) { selected = trimmed; })) {
    return std::unexpected(api_error(core::ErrorCode::unspecified, "terminal tab selection is poisoned"));
  }
  return persist_terminal_tabs(registry, service.tabs_path(), service.clock());
}

ApiValue<TuiTabScrollback> read_scrollback(TerminalService& service, const std::string& id,
                                           const std::optional<std::string>& agent_id) {
  if (auto guard = check_tui_tab_agent(service, id, agent_id); !guard) return std::unexpected(guard.error());
  auto live = find_terminal_session(service.registry(), id);
  if (!live) return std::unexpected(live.error());
  std::optional<std::string> text;
  if (*live) {
    text = (*live)->state.with([](const TerminalSessionState& st) { return st.meta.scrollback; }).value_or("");
  } else {
    for (const auto& meta : collect_user_tab_metas(load_terminal_tabs_file(service.tabs_path(), service.clock()).tabs)) {
      if (!text && meta.id == id) text = meta.scrollback;
    }
  }
  if (!text) return std::unexpected(api_error(core::ErrorCode::not_found, kTabNotFound));
  return TuiTabScrollback{id, redaction::redact_piece(*text).base64().text()};
}

asio::awaitable<http::Reply> list_tui_tabs(TerminalServicePtr service, http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::error_response(500, kMissingAuthSession);
  auto list = co_await core::blocking(service->pool(), [service, who = *caller] { return list_tabs(*service, who); });
  if (!list) co_return kTerminalsErrors.reply(list.error());
  co_return http::json_reply(json::to_text(*list));
}

asio::awaitable<http::Reply> create_tui_tab(TerminalServicePtr service, http::Request& request) {
  auto payload = http::read_json_payload<CreateTuiTabPayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto kind = parse_tui_tab_kind(payload->kind);
  if (!kind) co_return kTerminalsErrors.reply(kind.error());
  TerminalSpawnRequest spawn;
  spawn.profile = std::move(payload->agent_id);
  spawn.tovrin_session_id = std::move(payload->tovrin_session_id);
  spawn.cwd = std::move(payload->cwd);
  spawn.cols = payload->cols;
  spawn.rows = payload->rows;
  spawn.kind = *kind;
  auto session = co_await spawn_terminal_session(service, std::move(spawn));
  if (!session) co_return kTerminalsErrors.reply(session.error());
  auto view = terminal_tab_view(**session);
  if (!view) co_return kTerminalsErrors.reply(view.error());
  co_return http::json_reply(json::to_text(*view));
}

asio::awaitable<http::Reply> delete_tui_tab(TerminalServicePtr service, http::Request& request) {
  std::string id = tab_id_of(request);
  auto agent = read_agent_query(request);
  if (!agent) co_return std::move(agent.error());
  co_return done_or_error(
      co_await core::blocking(service->pool(), [service, id, agent = std::move(*agent)]() -> ApiResult {
        if (auto guard = check_tui_tab_agent(*service, id, agent); !guard) return guard;
        return close_terminal_session(service->registry(), service->tabs_path(), id, service->clock());
      }));
}

asio::awaitable<http::Reply> select_tui_tab(TerminalServicePtr service, http::Request& request) {
  std::string id = tab_id_of(request);
  auto payload = http::read_json_payload<TuiTabSelectPayload>(request);
  if (!payload) co_return std::move(payload.error());
  co_return done_or_error(co_await core::blocking(service->pool(), [service, id, agent = std::move(payload->agent_id)] {
    return select_tab(*service, id, agent);
  }));
}

asio::awaitable<http::Reply> send_tui_tab_input(TerminalServicePtr service, http::Request& request) {
  const records::AuthSession* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::error_response(500, kMissingAuthSession);
  std::string id = tab_id_of(request);
  auto payload = http::read_json_payload<TuiTabInputPayload>(request);
  if (!payload) co_return std::move(payload.error());
  co_return done_or_error(
      co_await core::blocking(service->pool(), [service, who = *caller, id, p = std::move(*payload)] {
        return write_terminal_input(*service, who, id, p.data, p.agent_id);
      }));
}

asio::awaitable<http::Reply> resize_tui_tab(TerminalServicePtr service, http::Request& request) {
  std::string id = tab_id_of(request);
  auto payload = http::read_json_payload<TuiTabResizePayload>(request);
  if (!payload) co_return std::move(payload.error());
  co_return done_or_error(resize_terminal_session(*service, id, payload->cols, payload->rows, payload->agent_id));
}

asio::awaitable<http::Reply> get_tui_tab_scrollback(TerminalServicePtr service, http::Request& request) {
  std::string id = tab_id_of(request);
  auto agent = read_agent_query(request);
  if (!agent) co_return std::move(agent.error());
  auto read = co_await core::blocking(
      service->pool(), [service, id, agent = std::move(*agent)] { return read_scrollback(*service, id, agent); });
  if (!read) co_return kTerminalsErrors.reply(read.error());
  co_return http::json_reply(json::to_text(*read));
}

asio::awaitable<http::Reply> stream_tui_tab_events(TerminalServicePtr service, http::Request& request) {
  std::string id = tab_id_of(request);
  auto agent = read_agent_query(request);
  if (!agent) co_return std::move(agent.error());
  auto guard = co_await core::blocking(
      service->pool(), [service, id, agent = std::move(*agent)] { return check_tui_tab_agent(*service, id, agent); });
  if (!guard) co_return kTerminalsErrors.reply(guard.error());
  auto session = find_terminal_session(service->registry(), id);
  if (!session) co_return kTerminalsErrors.reply(session.error());
  if (!*session) co_return http::error_response(404, kTabNotFound);
  auto output = (*session)->output;
  session->reset();
  co_return terminal_events_reply(*output, std::move(id), TerminalEventForm::kTab, service->clock());
}

}  // namespace

void register_tab_routes(http::Router& router, TerminalServicePtr service) {
  const auto bind = http::route_binder(service);
  router.get("/api/tui/tabs", bind(&list_tui_tabs));
  router.post("/api/tui/tabs", bind(&create_tui_tab));
  router.del("/api/tui/tabs/:tab_id", bind(&delete_tui_tab));
  router.post("/api/tui/tabs/:tab_id/select", bind(&select_tui_tab));
  router.post("/api/tui/tabs/:tab_id/input", bind(&send_tui_tab_input));
  router.post("/api/tui/tabs/:tab_id/resize", bind(&resize_tui_tab));
  router.get("/api/tui/tabs/:tab_id/scrollback", bind(&get_tui_tab_scrollback));
  http::RouteTraits stream;
  stream.reply = http::RouteTraits::ReplyKind::kStream;
  router.get("/api/tui/tabs/:tab_id/events", bind(&stream_tui_tab_events), stream);
}

}  // namespace ombrel::terminals
