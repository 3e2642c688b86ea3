#pragma once

// Per-thread values that carry no meaning from one call to the next: match
// state, scratch buffers, a cache of the last formatted second. Hot paths use
// them to avoid an allocation (or a lock) per call, so each access stays a
// plain thread_local read underneath. Nothing kept here may be state that a
// caller depends on; state belongs to the service that owns it.

#include <atomic>
#include <cstddef>
#include <utility>

namespace ombrel::core {

namespace detail {

template <class T>
struct ThreadSlot {
  // A trivial pointer: reading it needs no initialisation check, and it
  // stays readable while the thread's other thread-locals are destroyed.
  static inline thread_local T* value = nullptr;

  struct Owner {
    ~Owner() { delete std::exchange(value, nullptr); }
  };

  [[gnu::noinline]] static T& make() {
    // Registered once per thread; frees the value when the thread ends.
    thread_local Owner owner;
    value = new T();
    return *value;
  }
};

inline std::atomic<std::size_t> next_thread_slot{0};

}  // namespace detail

// The calling thread's own T (one per type and thread), built on the thread's
// first call and destroyed when the thread ends. Callers may rely on nothing
// a previous call left in it beyond what T itself keeps true. A call made
// after the thread's cleanup (a diagnostic line written from a destructor at
// exit) gets a fresh T rather than a destroyed one.
template <class T>
T& thread_scratch() {
  if (T* value = detail::ThreadSlot<T>::value) [[likely]] {
    return *value;
  }
  return detail::ThreadSlot<T>::make();
}

// A number fixed for the calling thread's life, handed out in the order
// threads first ask: spreads per-thread counters over shards.
inline std::size_t thread_slot_index() {
  thread_local const std::size_t index = detail::next_thread_slot.fetch_add(1, std::memory_order_relaxed);
  return index;
}

}  // namespace ombrel::core
