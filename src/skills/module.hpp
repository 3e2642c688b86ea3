#pragma once

// The skills module: the platform's effective skills; what skill file
// writes a crash cut short is cleared before the first request.

#include <memory>
#include <utility>

#include "http/module.hpp"
#include "skills/service.hpp"

namespace ombrel::skills {

inline http::ModuleOf<SkillsService> skills_module(const http::ModuleContext& context, store::StoreServicePtr store,
                                                   std::shared_ptr<const tovrin::Layout> layout,
                                                   double duration_scale) {
  auto service = std::make_shared<SkillsService>(context.service, std::move(store), std::move(layout), duration_scale);
  return {http::service_module("skills", service), service};
}

}  // namespace ombrel::skills
