#include "core/process/child_limit.hpp"

#include "core/async/deadline_race.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace ombrel::core::process {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kSlotsPerWorker = 4;
constexpr std::size_t kFewestSlots = 8;

struct InstalledLimit {
  std::mutex mutex;
  std::shared_ptr<ChildLimit> limit;
};

InstalledLimit& installed() {
  static InstalledLimit limit;
  return limit;
}

}  // namespace

std::size_t child_limit_for(std::size_t workers) { return std::max(kFewestSlots, workers * kSlotsPerWorker); }

ChildLimit::ChildLimit(std::size_t slots) : semaphore_(std::max<std::size_t>(slots, 1)) {}

asio::awaitable<std::optional<SemaphorePermit>> ChildLimit::take(Clock& clock,
                                                                 std::optional<Clock::MonoTime> deadline) {
  if (auto free = semaphore_.try_acquire()) co_return std::move(*free);
  if (!deadline) co_return co_await semaphore_.acquire();
  co_return co_await before_deadline(semaphore_.acquire(), clock, *deadline);
}

void set_child_limit(std::shared_ptr<ChildLimit> limit) {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  slot.limit = std::move(limit);
}

std::shared_ptr<ChildLimit> installed_child_limit() {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  return slot.limit;
}

}  // namespace ombrel::core::process
