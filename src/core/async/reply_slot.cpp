#include "core/async/reply_slot.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace ombrel::core::detail {

boost::asio::awaitable<void> wait_settled(std::shared_ptr<ReplySlotCore> core) {
  auto park = [&](const WaiterPtr& w) {
    std::lock_guard lock(core->mutex);
    if (core->phase != ReplySlotCore::Phase::open || !core->sender_alive) {
      wake(w);
    } else {
      core->waiter = w;
    }
  };
  co_await suspend_with(park);
}

boost::asio::awaitable<void> wait_settled_within(std::shared_ptr<ReplySlotCore> core, Clock::Duration limit,
                                                 Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  {
    std::lock_guard lock(core->mutex);
    if (core->phase != ReplySlotCore::Phase::open || !core->sender_alive) co_return;
  }
  // Whichever branch loses is cancelled; the value, if any, stays in the
  // slot for the receiver's give_up() to settle.
  co_await (wait_settled(core) || clock.sleep_for(limit));
}

}  // namespace ombrel::core::detail
