#include "store/commit.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/blocking.hpp"
#include "store/persist.hpp"
#include "store/save.hpp"
#include "store/service.hpp"

namespace ombrel::store {

namespace asio = boost::asio;

asio::awaitable<core::Result<void>> StoreService::commit_mutation(Mutation mutation, Durability durability,
                                                                  std::string_view reason) {
  auto self = shared_from_this();
  std::optional<StoreSnapshot> snapshot;
  {
    auto store = co_await store_->write();
    if (!mutation(*store)) co_return core::Result<void>{};
    // The copy, and with it the generation, is taken in the same hold as
    // the change: generations follow the order of the states they copy.
    if (durability == Durability::sync) {
      snapshot.emplace(snapshot_store(*store, store_path_, *run_events_, attachment_files_));
    }
  }
  if (durability == Durability::deferred) {
    nudge_store_persist(*this, std::string(reason));
    co_return core::Result<void>{};
  }

  auto written = co_await core::blocking(
      [self, snap = std::move(*snapshot)]() mutable -> core::Result<std::vector<AttachmentPathUpdate>> {
        auto serialized = serialize_store(std::move(snap), self->run_events(), self->attachment_files());
        if (!serialized) return std::unexpected(serialized.error());
        if (auto r = write_store_atomically(serialized->store_path, serialized->bytes, serialized->generation); !r) {
          return std::unexpected(r.error());
        }
        return std::move(serialized->attachment_updates);
      });
  if (!written) co_return std::unexpected(written.error());
  if (!written->empty()) {
    auto live = co_await store_->write();
    apply_attachment_updates(*live, *written);
  }
  co_return core::Result<void>{};
}

Committer StoreService::committer() {
  return Committer([self = shared_from_this()](Mutation mutation, Durability durability) {
    return self->commit_mutation(std::move(mutation), durability);
  });
}

}  // namespace ombrel::store
