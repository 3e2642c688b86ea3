#include "runs/module.hpp"

#include <utility>

namespace ombrel::runs {

http::ModuleOf<RunsService> runs_module(store::StoreServicePtr store) {
  auto service = std::make_shared<RunsService>(std::move(store));
  return {http::service_module("runs", service), service};
}

}  // namespace ombrel::runs
