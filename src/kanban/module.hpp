#pragma once

// The kanban module: the bridge runner every kanban and task route reaches
// the platform's boards through, and the attachments.

#include <memory>

#include "http/module.hpp"
#include "kanban/service.hpp"

namespace ombrel::kanban {

http::ModuleOf<KanbanService> kanban_module(const http::ModuleContext& context, KanbanSettings settings, std::filesystem::path attachments_dir);

}  // namespace ombrel::kanban
