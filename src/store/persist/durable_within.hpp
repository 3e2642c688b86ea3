#pragma once

// A bounded wait for a numbered change to reach the disk, for the writes a
// caller must not be held up by for long (the launch state, a native
// session binding): the write goes on when the wait gives up.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/error.hpp"

namespace ombrel::store {

class StoreService;

// The outcome of `service.make_durable(change, reason)`, or empty when
// `limit` passed on `clock` first. A write job that failed to run is
// reported as a failed write.
boost::asio::awaitable<std::optional<core::Result<void>>> make_durable_within(StoreService& service,
                                                                              std::uint64_t change,
                                                                              std::string_view reason,
                                                                              core::Clock::Duration limit,
                                                                              core::Clock& clock);

}  // namespace ombrel::store
