#include "kanban/module.hpp"

#include <utility>

namespace ombrel::kanban {

http::ModuleOf<KanbanService> kanban_module(const http::ModuleContext& context, KanbanSettings settings, std::filesystem::path attachments_dir) {
  auto service = std::make_shared<KanbanService>(context.service, std::move(settings), std::move(attachments_dir));
  return {http::service_module("kanban", service), service};
}

}  // namespace ombrel::kanban
