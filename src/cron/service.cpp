#include "cron/service.hpp"

#include <utility>

#include "cron/job_file.hpp"

namespace ombrel::cron {

CronService::CronService(store::StoreHandle store, std::string home, core::Clock& clock)
    : store_(std::move(store)), home_(std::move(home)), agent_home_(cron_agent_home(home_)), clock_(&clock) {}

}  // namespace ombrel::cron
