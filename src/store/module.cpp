#include "store/module.hpp"

#include "store/persist/persist.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace ombrel::store {

http::ModuleOf<StoreService> store_module(const http::ModuleContext& context, StoreServicePtr store) {
  http::Module m;
  m.name = "store";
  m.start = [context, store]() -> core::Result<void> {
    store->start_persist_worker(context.next_executor(), context.service.clock);
    return {};
  };
  // The stop's phases run on the thread that handled the stop signal,
  // outside the runtime: the write runs there and is waited for.
  m.finish = [context, store] {
    auto written = boost::asio::co_spawn(context.next_executor(), final_persist(store), boost::asio::use_future).get();
    if (!written) context.service.diag.line("[store-persist] final write failed: " + written.error().message);
  };
  return {std::move(m), std::move(store)};
}

}  // namespace ombrel::store
