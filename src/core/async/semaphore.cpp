#include "core/async/semaphore.hpp"

#include <stdexcept>
#include <utility>

namespace ombrel::core {

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (semaphore_ == nullptr) return;
  std::exchange(semaphore_, nullptr)->release(std::exchange(count_, 0));
}

Semaphore::Semaphore(std::size_t permits) : permits_(permits) {}

Semaphore::~Semaphore() {
  std::lock_guard lock(mutex_);
  for (auto& p : waiters_) detail::drop(*p.waiter);
}

void Semaphore::grant_locked() {
  while (!waiters_.empty()) {
    Pending& head = waiters_.front();
    if (!detail::is_waiting(*head.waiter)) {
      waiters_.pop_front();
      continue;
    }
    if (permits_ < head.count) return;
    std::size_t n = head.count;
    if (detail::wake_with(head.waiter, [&] { *head.slot = SemaphorePermit(this, n); })) permits_ -= n;
    waiters_.pop_front();
  }
}

boost::asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) {
  if (n == 0) throw std::invalid_argument("Semaphore::acquire: zero permits");
  if (auto permit = try_acquire(n)) co_return std::move(*permit);
  SemaphorePermit slot;
  auto park = [&](const detail::WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    grant_locked();
    if (waiters_.empty() && permits_ >= n) {
      if (detail::wake_with(w, [&] { slot = SemaphorePermit(this, n); })) permits_ -= n;
      return;
    }
    detail::prune_dead(waiters_, waiters_sweep_, [](Pending& p) -> detail::Waiter& { return *p.waiter; });
    waiters_.push_back(Pending{w, n, &slot});
  };
  try {
    co_await detail::suspend_with(park);
  } catch (...) {
    // Cancelled: those queued behind this waiter may fit now.
    std::lock_guard lock(mutex_);
    grant_locked();
    throw;
  }
  co_return std::move(slot);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(mutex_);
  grant_locked();
  if (!waiters_.empty() || permits_ < n) return std::nullopt;
  permits_ -= n;
  return SemaphorePermit(this, n);
}

void Semaphore::release(std::size_t n) {
  std::lock_guard lock(mutex_);
  permits_ += n;
  grant_locked();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

}  // namespace ombrel::core
