#pragma once

// The plugin-health routes' answer: the cached report at once (the
// placeholder while none exists), and, when a refresh is due, one doctor run
// started in the background. A refresh is due when no report is cached, an
// "ok" report has passed its stale_at, the caller forces one, or 30 seconds
// (times the duration scale) have passed since the last run ended; at most
// one run exists at a time, and a request never waits for it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "records/administration.hpp"

namespace ombrel::plugins {

class PluginsService;

inline constexpr std::chrono::seconds kHealthRefreshInterval{30};

// Never fails and never suspends; the run, when one starts, goes on the
// calling coroutine's executor.
boost::asio::awaitable<records::PluginHealthReport> run_plugin_health(std::shared_ptr<PluginsService> service,
                                                                      bool force);

}  // namespace ombrel::plugins
