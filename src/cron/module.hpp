#pragma once

// The cron module: the scheduled jobs, the store's copies, the job-file
// mutex and the bounds of the platform children.

#include <memory>
#include <utility>

#include "http/module.hpp"
#include "cron/service.hpp"

namespace ombrel::cron {

inline http::ModuleOf<CronService> cron_module(const http::ModuleContext& context,
                                               std::shared_ptr<store::StoreService> store,
                                               std::string home, double duration_scale) {
  auto service = std::make_shared<CronService>(std::move(store), std::move(home), context.service, duration_scale);
  return {http::service_module("cron", service), service};
}

}  // namespace ombrel::cron
