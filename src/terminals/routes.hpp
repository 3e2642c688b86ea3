#pragma once

// The terminal routes: the sessions, the tabs and the typing switch. They
// are served on the main router only, never relayed by the owner broker.

#include <cstdint>
#include <optional>
#include <string>

#include "core/time/time.hpp"
#include "http/routing/router.hpp"
#include "json/codec.hpp"
#include "terminals/service.hpp"

namespace ombrel::terminals {

struct CreateTuiSessionPayload {
  std::string profile;
  std::optional<std::string> tovrin_session_id;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};

struct TuiSession {
  std::string id;
  std::string profile;
  std::optional<std::string> tovrin_session_id;
  core::DateTime started_at;
  std::string status;
};

struct TuiResizePayload {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct TuiInputPayload {
  std::string data;
};

struct TuiInteractivePayload {
  bool enabled = false;
};

struct TuiInteractiveReply {
  bool enabled = false;
};

TuiSession tui_session_of(const TerminalSessionState& state);

// Every terminal route: the sessions, the tabs (tab_routes.hpp) and the
// typing switch.
void register_routes(http::Router& router, TerminalServicePtr service);

}  // namespace ombrel::terminals

OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::CreateTuiSessionPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::TuiSession);
OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::TuiResizePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::TuiInputPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::TuiInteractivePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::terminals::TuiInteractiveReply);
