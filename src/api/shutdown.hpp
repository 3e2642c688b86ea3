#pragma once

#include <boost/asio/awaitable.hpp>

namespace ombrel::api {

// Completes once SIGINT or SIGTERM has arrived and the clean-up that must run
// while the service is still fully up has been done. The signal handlers stay
// installed afterwards, so a second signal during the drain changes nothing.
boost::asio::awaitable<void> shutdown_signal();

}  // namespace ombrel::api
