#pragma once

// A broadcast per key: an event sent under a key reaches the receivers of
// that key only, each with the per-receiver order, backlog and lag notice of
// core::Broadcast. A key's channel is made by its first subscription and
// removed when its last receiver goes, so the map holds only keys somebody
// reads. Sending under a key nobody reads costs one hash lookup and drops the
// event.

#include "core/async/broadcast.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ombrel::core {

template <class T>
class KeyedBroadcast {
 public:
  // `capacity`: each key's backlog (at least 1).
  explicit KeyedBroadcast(std::size_t capacity) : core_(std::make_shared<Core>(capacity)) {}
  ~KeyedBroadcast() {
    if (core_) close();
  }
  KeyedBroadcast(KeyedBroadcast&&) noexcept = default;
  KeyedBroadcast& operator=(KeyedBroadcast&&) = delete;

  // Offers the event to the receivers of `key`; returns how many there were
  // (0: nobody will see it). The key is looked up before `value` is taken, so
  // it may point into the value.
  template <class U>
  std::size_t send(std::string_view key, U&& value) {
    std::lock_guard lock(core_->mutex);
    auto it = core_->channels.find(key);
    if (it == core_->channels.end()) return 0;
    auto& state = *it->second;
    std::lock_guard state_lock(state.mutex);
    if (state.closed) return 0;
    state.push_locked(std::forward<U>(value));
    return state.receivers;
  }

  // A receiver of the events sent under `key` from now on. After close() it
  // reads Closed at once.
  BroadcastReceiver<T> subscribe(std::string_view key) {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) {
      auto state = std::make_shared<State>(core_->capacity);
      state->closed = true;
      return BroadcastReceiver<T>(std::move(state));
    }
    auto it = core_->channels.find(key);
    if (it == core_->channels.end()) {
      auto state = std::make_shared<State>(core_->capacity);
      state->on_idle = [weak = std::weak_ptr<Core>(core_), key = std::string(key), raw = state.get()] {
        if (auto core = weak.lock()) core->remove_if_idle(key, raw);
      };
      it = core_->channels.emplace(std::string(key), std::move(state)).first;
    }
    // Counted as a receiver before the map's lock is let go, so the channel
    // cannot be removed under it.
    return BroadcastReceiver<T>(it->second);
  }

  // Every receiver reads what remains in its backlog, then gets Closed.
  void close() {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    for (auto& [key, state] : core_->channels) {
      std::lock_guard state_lock(state->mutex);
      state->closed = true;
      state->wake_all_locked();
    }
    core_->channels.clear();
  }

  // Keys with at least one receiver.
  std::size_t channel_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->channels.size();
  }

 private:
  using State = detail::BroadcastState<T>;

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };

  struct Core {
    explicit Core(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    mutable std::mutex mutex;
    bool closed = false;
    std::unordered_map<std::string, std::shared_ptr<State>, KeyHash, std::equal_to<>> channels;

    // A subscription may have come between the last receiver leaving and
    // this lock: the channel goes only when it is still this one and unread.
    void remove_if_idle(const std::string& key, const State* expected) {
      std::shared_ptr<State> removed;
      std::lock_guard lock(mutex);
      auto it = channels.find(key);
      if (it == channels.end() || it->second.get() != expected) return;
      {
        std::lock_guard state_lock(it->second->mutex);
        if (it->second->receivers != 0) return;
      }
      removed = std::move(it->second);
      channels.erase(it);
    }
  };

  std::shared_ptr<Core> core_;
};

}  // namespace ombrel::core
