#pragma once

// The kanban module: the bridge runner every kanban and task route reaches
// the platform's boards through, and the attachments.

#include <memory>
#include <utility>

#include "http/module.hpp"
#include "kanban/service.hpp"

namespace ombrel::kanban {

inline http::ModuleOf<KanbanService> kanban_module(const http::ModuleContext& context, KanbanSettings settings,
                                                   std::filesystem::path attachments_dir) {
  auto service = std::make_shared<KanbanService>(context.service, std::move(settings), std::move(attachments_dir));
  return {http::service_module("kanban", service), service};
}

}  // namespace ombrel::kanban
