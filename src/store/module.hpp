#pragma once

// The store's module: the persist worker runs before anything can ask it to
// write; the last deferred write is made once every request and background
// task is over. The store itself is loaded first of all at start-up (an
// unreadable store refuses the start before anything else).

#include "http/module.hpp"
#include "store/service.hpp"

namespace ombrel::store {

http::ModuleOf<StoreService> store_module(const http::ModuleContext& context, StoreServicePtr store);

}  // namespace ombrel::store
