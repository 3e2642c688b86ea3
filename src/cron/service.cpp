#include "cron/service.hpp"

#include <utility>

#include "cron/jobs/job_file.hpp"
#include "cron/jobs/write.hpp"
#include "store/service.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::cron {

CronService::CronService(std::shared_ptr<store::StoreService> store, std::string home,
                         const core::ServiceContext& context, double duration_scale)
    : store_service_(std::move(store)),
      store_(store_service_->store()),
      home_(std::move(home)),
      agent_home_(cron_agent_home(home_)),
      interpreter_(tovrin::cron_interpreter_in(home_)),
      context_(context),
      duration_scale_(duration_scale),
      job_file_memo_(std::make_unique<JobFileMemo>()) {}

CronService::~CronService() = default;

}  // namespace ombrel::cron
