#pragma once

// The runs module: the one place run events are recorded and published.

#include <utility>

#include "http/module.hpp"
#include "runs/service.hpp"

namespace ombrel::runs {

inline http::ModuleOf<RunsService> runs_module(store::StoreServicePtr store) {
  auto service = std::make_shared<RunsService>(std::move(store));
  return {http::service_module("runs", service), service};
}

}  // namespace ombrel::runs
