#pragma once

// The runs module: the one place run events are recorded and published.

#include "http/module.hpp"
#include "runs/service.hpp"

namespace ombrel::runs {

http::ModuleOf<RunsService> runs_module(store::StoreServicePtr store);

}  // namespace ombrel::runs
