#include "chat/finish/turn_queue.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

core::Result<std::size_t> max_agent_turns_setting(const std::optional<std::string>& value) {
  if (!value) return kDefaultMaxAgentTurns;
  const std::string_view text = core::is_valid_utf8(*value) ? core::trim(*value) : std::string_view("?");
  if (text.empty()) return kDefaultMaxAgentTurns;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || n > kMaxAgentTurnsLimit) {
      n = 0;
      break;
    }
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n < 1 || n > kMaxAgentTurnsLimit) {
    return core::fail(fmt::format("OMBREL_MAX_AGENT_TURNS must be a whole number from 1 to {}", kMaxAgentTurnsLimit));
  }
  return n;
}

core::Clock::Duration scaled_turn_wait_limit(double scale) {
  const core::Clock::Duration limit = kTurnWaitLimit;
  if (!(scale > 0.0 && scale < 1.0)) return limit;
  return std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double, std::nano>(limit) * scale);
}

struct TurnPlace::Shared {
  explicit Shared(std::size_t n) : limit(std::max<std::size_t>(n, 1)), slots(limit) {}

  std::size_t limit;
  core::Semaphore slots;
  mutable std::mutex mutex;
  // Each chat's places in the order taken; the first may run.
  std::unordered_map<std::string, std::deque<TurnPlace*>> lines;
};

TurnPlace::TurnPlace(std::shared_ptr<Shared> shared, std::string chat_session_id, std::size_t ahead)
    : shared_(std::move(shared)), chat_session_id_(std::move(chat_session_id)), ahead_when_taken_(ahead) {}

TurnPlace::~TurnPlace() {
  {
    std::lock_guard lock(shared_->mutex);
    auto line = shared_->lines.find(chat_session_id_);
    if (line != shared_->lines.end()) {
      auto& places = line->second;
      const bool was_first = !places.empty() && places.front() == this;
      places.erase(std::remove(places.begin(), places.end(), this), places.end());
      if (places.empty()) {
        shared_->lines.erase(line);
      } else if (was_first) {
        TurnPlace* next = places.front();
        next->first_ = true;
        (void)next->wake_.try_send(true);
      }
    }
  }
  slot_.release();
}

bool TurnPlace::entered() const {
  std::lock_guard lock(shared_->mutex);
  return entered_;
}

TurnQueue::TurnQueue(std::size_t limit) : shared_(std::make_shared<TurnPlace::Shared>(limit)) {}

std::size_t TurnQueue::limit() const { return shared_->limit; }

std::shared_ptr<TurnPlace> TurnQueue::join(const std::string& chat_session_id) {
  std::lock_guard lock(shared_->mutex);
  auto& places = shared_->lines[chat_session_id];
  std::shared_ptr<TurnPlace> place(new TurnPlace(shared_, chat_session_id, places.size()));
  place->first_ = places.empty();
  places.push_back(place.get());
  return place;
}

namespace {

asio::awaitable<TurnEntry> tick_until_deadline(const TurnWaitOptions& options) {
  for (;;) {
    const auto next = options.clock->mono_now() + options.tick;
    if (options.deadline && *options.deadline <= next) {
      co_await options.clock->sleep_until(*options.deadline);
      co_return TurnEntry::expired;
    }
    co_await options.clock->sleep_until(next);
    if (options.on_tick) options.on_tick();
  }
}

}  // namespace

// The line, then the slot. A place that is first is woken again only by a
// stop, so waiting for the slot and for the wake together never gives up
// the slot queue's order for nothing.
struct TurnQueueAccess {
  static asio::awaitable<TurnEntry> wait(TurnPlace::Shared& shared, TurnPlace& place) {
    for (;;) {
      {
        std::lock_guard lock(shared.mutex);
        if (place.stopped_) co_return TurnEntry::stopped;
        if (place.first_) break;
      }
      (void)co_await place.wake_.receive();
    }
    while (place.wake_.try_receive()) {
    }
    {
      std::lock_guard lock(shared.mutex);
      if (place.stopped_) co_return TurnEntry::stopped;
    }
    auto got = co_await (shared.slots.acquire() || place.wake_.receive());
    if (got.index() == 1) co_return TurnEntry::stopped;
    std::lock_guard lock(shared.mutex);
    if (place.stopped_) co_return TurnEntry::stopped;  // the slot goes back with `got`
    place.slot_ = std::move(std::get<0>(got));
    place.entered_ = true;
    co_return TurnEntry::entered;
  }
};

asio::awaitable<TurnEntry> TurnQueue::enter(TurnPlace& place, TurnWaitOptions options) {
  {
    std::lock_guard lock(shared_->mutex);
    if (place.entered_) co_return TurnEntry::entered;
    if (place.stopped_) co_return TurnEntry::stopped;
    // First of its chat with a slot free and nobody ahead for one: it
    // enters now, and no wait (nor its tick) begins.
    if (place.first_) {
      if (auto slot = shared_->slots.try_acquire()) {
        place.slot_ = std::move(*slot);
        place.entered_ = true;
        co_return TurnEntry::entered;
      }
    }
  }
  if (!options.clock) throw std::invalid_argument("a turn's wait needs a clock");
  auto result = co_await (TurnQueueAccess::wait(*shared_, place) || tick_until_deadline(options));
  co_return result.index() == 0 ? std::get<0>(result) : std::get<1>(result);
}

asio::awaitable<core::SemaphorePermit> TurnQueue::slot() { co_return co_await shared_->slots.acquire(); }

bool TurnQueue::stop_chat(std::string_view chat_session_id) {
  bool waiting = false;
  std::lock_guard lock(shared_->mutex);
  auto line = shared_->lines.find(std::string(chat_session_id));
  if (line == shared_->lines.end()) return false;
  for (TurnPlace* place : line->second) {
    const bool was_waiting = !place->entered_ && !place->stopped_;
    place->stopped_ = true;
    if (!was_waiting) continue;
    waiting = true;
    (void)place->wake_.try_send(true);
  }
  return waiting;
}

std::size_t TurnQueue::line_length(std::string_view chat_session_id) const {
  std::lock_guard lock(shared_->mutex);
  auto line = shared_->lines.find(std::string(chat_session_id));
  return line == shared_->lines.end() ? 0 : line->second.size();
}

std::size_t TurnQueue::free_slots() const { return shared_->slots.available(); }

}  // namespace ombrel::chat
