#include "cron/module.hpp"

#include <utility>

namespace ombrel::cron {

http::ModuleOf<CronService> cron_module(const http::ModuleContext& context, std::shared_ptr<store::StoreService> store,
                                        std::string home, double duration_scale) {
  auto service = std::make_shared<CronService>(std::move(store), std::move(home), context.service, duration_scale);
  return {http::service_module("cron", service), service};
}

}  // namespace ombrel::cron
