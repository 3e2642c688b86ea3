#include "store/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "store/persist/persist.hpp"

namespace ombrel::store {

namespace asio = boost::asio;

bool AttachmentFiles::contains(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return names_.contains(std::string(name));
}

void AttachmentFiles::add(std::string name) {
  std::lock_guard lock(mutex_);
  names_.insert(std::move(name));
}

StoreService::StoreService(const core::ServiceContext& context, StoreHandle store, std::string store_path)
    : StoreService(context, std::move(store), std::move(store_path), std::make_shared<RunEventRegistry>(context)) {}

StoreService::StoreService(const core::ServiceContext& context, StoreHandle store, std::string store_path,
                           std::shared_ptr<RunEventRegistry> run_events)
    : context_(context),
      store_(std::move(store)),
      file_(std::make_shared<StoreFile>(std::move(store_path))),
      run_events_(std::move(run_events)) {}

StoreService::~StoreService() {
  // The worker holds the service weakly; a closed queue lets it end.
  if (persist_) persist_->requests->close();
}

bool StoreService::start_persist_worker(const asio::any_io_executor& executor, core::Clock& clock) {
  std::lock_guard lock(persist_mutex_);
  if (persist_) return false;
  auto h = make_persist_handle(kPersistWindow);
  asio::co_spawn(executor,
                 store_persist_worker(h->requests, weak_from_this(), h->stats, h->completed_writes, h->window, clock),
                 asio::detached);
  persist_ = std::move(h);
  return true;
}

std::shared_ptr<PersistHandle> StoreService::persist_handle() const {
  std::lock_guard lock(persist_mutex_);
  return persist_;
}

}  // namespace ombrel::store
