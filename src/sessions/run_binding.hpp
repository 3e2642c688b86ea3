#pragma once

// Binding the agent platform session a chat run reports to the stored run:
// recorded under the write lock, logged durably, then saved within a bounded
// wait so the turn never stalls behind a slow save.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "core/time/clock.hpp"
#include "runs/events/run_events.hpp"
#include "store/service.hpp"

namespace ombrel::sessions {

inline constexpr std::chrono::milliseconds kBindingSaveWait{2000};
inline constexpr std::string_view kPersistReasonNativeBinding = "chat_run_native_session_binding";

// A blank id does nothing; an unknown run or an id already bound writes
// only the lock-wait line. The run's new state is published on `live`.
boost::asio::awaitable<void> bind_native_session(store::StoreServicePtr service, runs::RunEventBroadcast& live,
                                                 std::string run_id, std::string native_session_id,
                                                 core::Clock& clock);

}  // namespace ombrel::sessions
