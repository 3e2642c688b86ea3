#include "chat/supervise/turn_gate.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace ombrel::chat {

namespace asio = boost::asio;

TurnGate::Turn::~Turn() {
  if (gate_) gate_->release_turn();
}

void TurnGate::Child::set_reader_wake(std::shared_ptr<core::WakeSignal> wake) {
  std::lock_guard lock(mutex_);
  reader_wake_ = std::move(wake);
}

void TurnGate::Child::request_end() {
  requested_.store(true);
  (void)nudge_.try_send(true);
}

void TurnGate::Child::wake_reader() {
  std::shared_ptr<core::WakeSignal> wake;
  {
    std::lock_guard lock(mutex_);
    wake = reader_wake_;
  }
  if (wake) wake->raise();
}

TurnGate::TurnGate() = default;

TurnGate::Turn TurnGate::hold() {
  std::lock_guard lock(mutex_);
  ++turns_;
  return Turn(this);
}

std::size_t TurnGate::turns() const {
  std::lock_guard lock(mutex_);
  return turns_;
}

void TurnGate::release_turn() {
  std::lock_guard lock(mutex_);
  if (--turns_ == 0 && stopping_.load()) idle_->close();
}

std::shared_ptr<TurnGate::Child> TurnGate::enter() {
  auto child = std::make_shared<Child>();
  bool late = false;
  {
    std::lock_guard lock(mutex_);
    children_.push_back(child);
    late = stopping_.load();
  }
  if (late) child->request_end();
  return child;
}

void TurnGate::leave(const std::shared_ptr<Child>& child) {
  std::lock_guard lock(mutex_);
  std::erase(children_, child);
}

void TurnGate::stop() {
  std::vector<std::shared_ptr<Child>> children;
  {
    std::lock_guard lock(mutex_);
    if (stopping_.exchange(true)) return;
    if (turns_ == 0) idle_->close();
    children = children_;
  }
  for (const auto& child : children) child->request_end();
}

asio::awaitable<bool> TurnGate::drain(core::Clock& clock, core::Clock::Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<core::Channel<int>> idle;
  {
    std::lock_guard lock(mutex_);
    idle = idle_;
  }
  const auto done = co_await (idle->receive() || clock.sleep_until(clock.mono_now() + limit));
  if (done.index() == 0) co_return true;
  std::vector<std::shared_ptr<Child>> children;
  {
    std::lock_guard lock(mutex_);
    children = children_;
  }
  for (const auto& child : children) child->wake_reader();
  co_return false;
}

}  // namespace ombrel::chat
