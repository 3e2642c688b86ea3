#pragma once

// The skills module: the platform's effective skills; what skill file
// writes a crash cut short is cleared before the first request.

#include <memory>

#include "http/module.hpp"
#include "skills/service.hpp"

namespace ombrel::skills {

http::ModuleOf<SkillsService> skills_module(const http::ModuleContext& context, store::StoreServicePtr store,
                                            std::shared_ptr<const tovrin::Layout> layout, double duration_scale);

}  // namespace ombrel::skills
