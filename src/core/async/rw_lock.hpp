#pragma once

// Fair asynchronous reader-writer lock for coroutines on any io_context.
//
// Waiters are served in arrival order. A reader that arrives while anyone is
// queued queues too, so a waiting writer is never overtaken by later readers;
// when the head of the queue is a run of readers, they are admitted together.
// Never hold a guard across a network wait.

#include "core/time/clock.hpp"
#include "core/async/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ombrel::core {

class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard() { unlock(); }

    void unlock();
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* lock) : lock_(lock) {}
    RwLock* lock_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard() { unlock(); }

    void unlock();
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* lock) : lock_(lock) {}
    RwLock* lock_ = nullptr;
  };

  RwLock() = default;
  // Coroutines still parked are destroyed without resuming (waiter.hpp).
  // Guards must not outlive the lock.
  ~RwLock();

  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();

  // Waits at most `limit` for the write lock. A waiter that gives up leaves
  // the queue, and whoever queued behind it is served as if it never came.
  // The limit runs on `clock`.
  boost::asio::awaitable<std::optional<WriteGuard>> write_within(Clock::Duration limit, Clock& clock);

  // Succeed only when the lock could be taken now without overtaking anyone.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  // Write holds granted so far, counted when each is granted. Read under any
  // hold, it changes exactly when a writer has had the value since: what
  // lets a reader tell that a guarded value is as it last saw it.
  std::uint64_t writes_granted() const { return writes_.load(std::memory_order_acquire); }

 private:
  struct Pending {
    detail::WaiterPtr waiter;
    ReadGuard* read_slot;    // one of the two, in the waiting frame
    WriteGuard* write_slot;
  };

  bool can_read_locked() const { return !writer_ && queue_.empty(); }
  bool can_write_locked() const { return !writer_ && readers_ == 0 && queue_.empty(); }
  void grant_locked();
  void granted_write_locked();
  void release_read();
  void release_write();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Pending> queue_;
  std::size_t queue_sweep_ = 16;
  std::atomic<std::uint64_t> writes_{0};
};

// A value guarded by an RwLock: the lock hands out access only through its
// guards. With a Key, write access asks for a Key value: the owner of the
// value decides who can make one, so only its own code takes the write lock.
template <class T, class Key = void>
class RwLocked {
  struct Unkeyed {};
  using KeyArg = std::conditional_t<std::is_void_v<Key>, Unkeyed, Key>;

 public:
  class ReadRef {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    void unlock() {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    friend class RwLocked;
    ReadRef(RwLock::ReadGuard g, const T* v) : guard_(std::move(g)), value_(v) {}
    RwLock::ReadGuard guard_;
    const T* value_;
  };

  class WriteRef {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    friend class RwLocked;
    WriteRef(RwLock::WriteGuard g, T* v) : guard_(std::move(g)), value_(v) {}
    RwLock::WriteGuard guard_;
    T* value_;
  };

  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<ReadRef> read() {
    auto guard = co_await lock_.read();
    co_return ReadRef(std::move(guard), &value_);
  }
  boost::asio::awaitable<WriteRef> write()
    requires std::is_void_v<Key>
  {
    return write_locked();
  }
  boost::asio::awaitable<WriteRef> write(const KeyArg&)
    requires(!std::is_void_v<Key>)
  {
    return write_locked();
  }
  boost::asio::awaitable<std::optional<WriteRef>> write_within(Clock::Duration limit, Clock& clock)
    requires std::is_void_v<Key>
  {
    return write_within_locked(limit, clock);
  }
  boost::asio::awaitable<std::optional<WriteRef>> write_within(const KeyArg&, Clock::Duration limit,
                                                               Clock& clock)
    requires(!std::is_void_v<Key>)
  {
    return write_within_locked(limit, clock);
  }
  std::optional<ReadRef> try_read() {
    if (auto g = lock_.try_read()) return ReadRef(std::move(*g), &value_);
    return std::nullopt;
  }
  std::optional<WriteRef> try_write()
    requires std::is_void_v<Key>
  {
    return try_write_locked();
  }
  std::optional<WriteRef> try_write(const KeyArg&)
    requires(!std::is_void_v<Key>)
  {
    return try_write_locked();
  }
  // See RwLock::writes_granted.
  std::uint64_t writes_granted() const { return lock_.writes_granted(); }

 private:
  boost::asio::awaitable<WriteRef> write_locked() {
    auto guard = co_await lock_.write();
    co_return WriteRef(std::move(guard), &value_);
  }
  boost::asio::awaitable<std::optional<WriteRef>> write_within_locked(Clock::Duration limit, Clock& clock) {
    auto guard = co_await lock_.write_within(limit, clock);
    if (!guard) co_return std::nullopt;
    co_return WriteRef(std::move(*guard), &value_);
  }
  std::optional<WriteRef> try_write_locked() {
    if (auto g = lock_.try_write()) return WriteRef(std::move(*g), &value_);
    return std::nullopt;
  }

  RwLock lock_;
  T value_;
};

}  // namespace ombrel::core
