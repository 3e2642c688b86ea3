#pragma once

// The scheduled-job subsystem's service: the store it keeps its job copies
// in, the home the platform's files lie under, and the one job-file mutex.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "core/async/semaphore.hpp"
#include "http/routing/route_sets.hpp"
#include "store/handle.hpp"

namespace ombrel::store {
class StoreService;
}

namespace ombrel::cron {

struct JobFileMemo;

class CronService : public std::enable_shared_from_this<CronService> {
 public:
  // `home` is the user's home directory; the platform's files are under
  // <home>/.tovrin. The context's clock stamps the records the listing
  // builds and the job file's times; `duration_scale`
  // (OMBREL_TEST_DURATION_SCALE) scales the bounds of the platform children.
  CronService(std::shared_ptr<store::StoreService> store, std::string home, const core::ServiceContext& context,
              double duration_scale = 1.0);
  ~CronService();
  CronService(const CronService&) = delete;
  CronService& operator=(const CronService&) = delete;

  // The cron routes (routes.hpp), on the main router. The service must be
  // held by a shared_ptr: the routes keep it.
  void register_routes(http::RouteSets& routes);

  const store::StoreHandle& store() const { return store_; }
  // Every change the service makes to the store is a commit through it.
  store::StoreService& store_service() const { return *store_service_; }
  const std::string& home() const { return home_; }
  const std::string& agent_home() const { return agent_home_; }
  // The cron scripts' interpreter below the home (tovrin::cron_interpreter_in),
  // a fixed path resolved once here.
  const std::string& interpreter() const { return interpreter_; }
  const core::ServiceContext& context() const { return context_; }
  core::Clock& clock() const { return context_.clock; }
  core::BlockingPool& pool() const { return context_.blocking; }
  const core::DiagOutput& diag() const { return context_.diag; }
  double duration_scale() const { return duration_scale_; }

  // The job-file mutex: held by the listing while it reads the job files and
  // applies them to the store, and by every write of a job file, so a listing
  // never applies files read before a write that has since landed. It is
  // never taken while the store lock is held.
  boost::asio::awaitable<core::SemaphorePermit> lock_job_files() { return job_files_.acquire(); }

  // The job file as the last write left it; used only with the job-file
  // mutex held.
  JobFileMemo& job_file_memo() const { return *job_file_memo_; }

 private:
  std::shared_ptr<store::StoreService> store_service_;
  store::StoreHandle store_;
  std::string home_;
  std::string agent_home_;
  std::string interpreter_;
  const core::ServiceContext context_;
  double duration_scale_;
  core::Semaphore job_files_{1};
  std::unique_ptr<JobFileMemo> job_file_memo_;
};

using CronServicePtr = std::shared_ptr<CronService>;

}  // namespace ombrel::cron
