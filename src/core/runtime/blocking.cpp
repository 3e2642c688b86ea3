#include "core/runtime/blocking.hpp"

#include "core/crypto/crypto.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace ombrel::core {

// Shared with the threads, which are detached: a thread that has just announced
// its exit may still be returning while the pool object is destroyed.
struct BlockingPool::State {
  std::size_t max_threads;
  std::chrono::steady_clock::duration keep_alive;

  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_exited;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t threads = 0;
  // Threads waiting for a job. Decremented by the thread itself once it wakes,
  // so a job queued before a notified thread has woken still counts it as idle
  // only once.
  std::size_t idle = 0;
  bool stopping = false;
};

void BlockingPool::run_worker(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (!s->jobs.empty()) {
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    bool woken = s->work_ready.wait_for(lock, s->keep_alive, [&] { return !s->jobs.empty() || s->stopping; });
    --s->idle;
    if (woken) continue;
    // Idle for keep_alive: retire. shutdown() returns once the count reaches
    // zero and the process may end right after, so nothing of this thread
    // may be left to free by then.
    lock.unlock();
    release_thread_crypto_state();
    lock.lock();
    // A job queued meanwhile counted on this thread.
    if (s->jobs.empty()) break;
  }
  if (s->stopping) {
    lock.unlock();
    release_thread_crypto_state();
    lock.lock();
  }
  if (--s->threads == 0) s->all_exited.notify_all();
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration keep_alive)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) throw std::logic_error("blocking pool is shut down");
  state_->jobs.push_back(std::move(job));
  if (state_->jobs.size() <= state_->idle) {
    state_->work_ready.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;  // queued for the next free thread
  try {
    std::thread([s = state_] { run_worker(s); }).detach();
    ++state_->threads;
  } catch (...) {
    if (state_->threads == 0) {
      state_->jobs.pop_back();
      throw;
    }
    // Otherwise one of the running threads takes the job when it is free.
  }
}

void BlockingPool::shutdown() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work_ready.notify_all();
  state_->all_exited.wait(lock, [&] { return state_->threads == 0; });
}

bool BlockingPool::shutdown_within(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work_ready.notify_all();
  return state_->all_exited.wait_for(lock, limit, [&] { return state_->threads == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::max_threads() const { return state_->max_threads; }

BlockingPool& default_blocking_pool() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace ombrel::core
