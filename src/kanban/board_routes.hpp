#pragma once

// The kanban board, diagnostics, council-run, event and command-line routes.
// Each builds one bridge request from its path, query and body and answers
// with the bridge op's value; the script does the validation.

#include <memory>

#include "http/routing/router.hpp"
#include "kanban/bridge/bridge.hpp"

namespace ombrel::kanban {

void register_kanban_board_routes(http::Router& router, std::shared_ptr<KanbanBridge> bridge);

}  // namespace ombrel::kanban
