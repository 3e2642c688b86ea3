#pragma once

// The voice broker's own tasks: a watchdog per registered call that runs the
// sweep every second, so that a silent call ends without any request, and
// the counter that publishes the number of registered calls in the data
// directory's "voice-active-calls". Both hold the broker state weakly and end
// at their first pass after it is gone.

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ombrel::voice {

class VoiceBrokerState;

// Starts the watchdog of call `id`, detached.
void spawn_voice_broker_task(const boost::asio::any_io_executor& executor,
                             const std::shared_ptr<VoiceBrokerState>& state, std::string id);

// Every period: sweep; ends once call `id` has left the registry or the
// state is gone.
boost::asio::awaitable<void> voice_call_watchdog(std::weak_ptr<VoiceBrokerState> state, std::string id);

// At once and then every period: sweep, then write the number of registered
// calls and "\n" to <data_dir>/voice-active-calls (replaced whole, mode
// 0644). A failed write waits for the next pass. Ends once the state is gone.
boost::asio::awaitable<void> track_active_voice_calls(std::filesystem::path data_dir,
                                                      std::weak_ptr<VoiceBrokerState> state);

// track_active_voice_calls, started detached.
void spawn_active_voice_call_counter(const boost::asio::any_io_executor& executor, std::filesystem::path data_dir,
                                     const std::shared_ptr<VoiceBrokerState>& state);

}  // namespace ombrel::voice
