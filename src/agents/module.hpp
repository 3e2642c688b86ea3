#pragma once

// The agents module: the agent, group and catalogue routes.

#include <memory>
#include <utility>

#include "http/module.hpp"
#include "agents/service.hpp"

namespace ombrel::agents {

inline http::ModuleOf<AgentsService> agents_module(const http::ModuleContext& context, AgentsSettings settings,
                                                   store::StoreServicePtr store,
                                                   std::shared_ptr<const tovrin::Layout> layout, std::string data_dir,
                                                   double duration_scale,
                                                   std::shared_ptr<const skills::SkillsService> skills) {
  auto service = std::make_shared<AgentsService>(context.service, std::move(settings), std::move(store),
                                                 std::move(layout),
                                                 std::move(data_dir), duration_scale, std::move(skills));
  return {http::service_module("agents", service), service};
}

}  // namespace ombrel::agents
