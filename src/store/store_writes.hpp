#pragma once

// The store's own write paths, private to src/store (scripts/check-layers
// refuses this header elsewhere under src/): every other change goes through
// StoreService::commit. The store's tests and the benchmarks that measure a
// save use them directly.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "store/handle.hpp"

namespace ombrel::store {

class StoreService;
struct PersistHandle;

// The key to the store's write lock: `co_await handle->write(StoreWriteKey{})`.
struct StoreWriteKey {
  explicit StoreWriteKey() = default;
};

// A save's three stages (snapshot, serialise, write) in one synchronous
// call, on the caller's thread, of `store` as the caller holds it.
core::Result<void> save_store(StoreService& service, const AppStore& store);

// A forced write through the persist worker and its outcome. With no worker
// started on the service it succeeds at once without writing; with the
// worker's queue closed it fails. A request naming a change is answered
// without a write of its own when an earlier write carried that change.
// Release the store lock before awaiting it: the write that answers it
// needs the read lock.
boost::asio::awaitable<core::Result<void>> request_store_persist(std::shared_ptr<StoreService> service,
                                                                 std::string reason);
boost::asio::awaitable<core::Result<void>> request_store_persist(std::shared_ptr<PersistHandle> handle,
                                                                 std::string reason, std::uint64_t change = 0);

}  // namespace ombrel::store
