#pragma once

// The routes behind the browser's terminal tab bar: /api/tui/tabs. A tab is
// a live terminal, or a restored one: a user tab of the tab file without a
// terminal, which can be listed, selected, read back and closed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/url/query.hpp"
#include "http/routing/router.hpp"
#include "json/codec.hpp"
#include "terminals/control.hpp"
#include "terminals/service.hpp"

namespace ombrel::terminals {

struct CreateTuiTabPayload {
  std::optional<std::string> kind;
  std::string agent_id;
  std::optional<std::string> tovrin_session_id;
  std::optional<std::string> cwd;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

struct TuiTabSelectPayload {
  std::optional<std::string> agent_id;
};

struct TuiTabInputPayload {
  std::string data;
  std::optional<std::string> agent_id;
};

struct TuiTabResizePayload {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> agent_id;
};

struct TuiTabList {
  std::vector<TuiTab> tabs;
  std::optional<std::string> selected_tab_id;
  std::uint64_t max_tabs = kMaxTerminalTabs;
  bool interactive_input_enabled = false;
};

struct TuiTabScrollback {
  std::string tab_id;
  std::string data_b64;
};

// `agentId`, also read as `agent_id`; either given twice is refused.
struct TuiTabAgentQuery {
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_id_snake;
  static constexpr auto query_fields() {
    return std::tuple{http::query_field("agentId", &TuiTabAgentQuery::agent_id),
                      http::query_field("agent_id", &TuiTabAgentQuery::agent_id_snake)};
  }
};

// The kind a create asks for: user for none or blank; 400 for an unknown one.
ApiValue<TerminalTabKind> parse_tui_tab_kind(const std::optional<std::string>& kind);

// The guard of close, scrollback and events: 409 when the tab (live or
// stored) belongs to another agent than the trimmed `agent_id`.
ApiResult check_tui_tab_agent(TerminalService& service, const std::string& tab_id,
                              const std::optional<std::string>& agent_id);

void register_tab_routes(http::Router& router, TerminalServicePtr service);

}  // namespace ombrel::terminals

OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::CreateTuiTabPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::TuiTabSelectPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::TuiTabInputPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::TuiTabResizePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::TuiTabList);
OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::TuiTabScrollback);
