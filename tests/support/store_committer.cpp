#include "support/store_committer.hpp"
#include "store/store_writes.hpp"

#include <utility>

namespace ombrel::test {

namespace {

boost::asio::awaitable<core::Result<void>> commit_on_handle(store::StoreHandle store,
                                                            std::function<core::Result<void>()> save,
                                                            store::Mutation mutation, store::Durability durability) {
  {
    auto held = co_await store->write(store::StoreWriteKey{});
    if (!mutation(*held)) co_return core::Result<void>{};
  }
  // A change that rides on the next write asks for none.
  if (durability == store::Durability::with_next_write) co_return core::Result<void>{};
  co_return save ? save() : core::Result<void>{};
}

}  // namespace

store::Committer handle_committer(store::StoreHandle store, std::function<core::Result<void>()> save) {
  return store::Committer([store = std::move(store), save = std::move(save)](store::Mutation mutation,
                                                                             store::Durability durability) {
    return commit_on_handle(store, save, std::move(mutation), durability);
  });
}

}  // namespace ombrel::test
