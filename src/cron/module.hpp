#pragma once

// The cron module: the scheduled jobs, the store's copies, the job-file
// mutex and the bounds of the platform children.

#include <memory>

#include "http/module.hpp"
#include "cron/service.hpp"

namespace ombrel::cron {

http::ModuleOf<CronService> cron_module(const http::ModuleContext& context, std::shared_ptr<store::StoreService> store,
                                        std::string home, double duration_scale);

}  // namespace ombrel::cron
