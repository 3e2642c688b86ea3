#pragma once

// The agents module: the agent, group and catalogue routes.

#include <memory>

#include "http/module.hpp"
#include "agents/service.hpp"

namespace ombrel::agents {

http::ModuleOf<AgentsService> agents_module(const http::ModuleContext& context, AgentsSettings settings, store::StoreServicePtr store,
                                            std::shared_ptr<const tovrin::Layout> layout, std::string data_dir,
                                            double duration_scale, std::shared_ptr<const skills::SkillsService> skills);

}  // namespace ombrel::agents
