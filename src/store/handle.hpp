#pragma once

// The store handle without the store: code that passes the handle along,
// or commits through a mutation defined elsewhere, includes this instead of
// app_store.hpp and so does not pull in every record the store holds. A
// source that reads or changes the store's tables includes app_store.hpp.

#include <memory>

#include "core/async/rw_lock.hpp"

namespace ombrel::store {

struct AppStore;
// What the store's write lock asks for; only the store's own write paths
// (store/store_writes.hpp) can make one, so every other change goes
// through StoreService::commit.
struct StoreWriteKey;

// The one shared store: many readers or one writer, served fairly. Never
// hold it across a network wait, and release it before awaiting a persist
// request (the write needs the read lock).
using StoreCell = core::RwLocked<AppStore, StoreWriteKey>;
using StoreHandle = std::shared_ptr<StoreCell>;

StoreHandle make_store_handle(AppStore store);

}  // namespace ombrel::store
