#include "store/app_store.hpp"

#include <algorithm>
#include <atomic>

namespace ombrel::store {

AppStore default_app_store() { return AppStore{}; }

std::expected<AppStore, json::ReadError> deserialize_app_store(std::string_view text) {
  return json::from_text<AppStore>(text);
}

std::string serialize_app_store(const AppStore& store) {
  // Stores change little between saves: sizing the buffer from the last one
  // spares the copies of a doubling buffer and, for large stores, the page
  // faults of touching each of its fresh allocations.
  static std::atomic<std::size_t> last_size{0};
  const std::size_t hint = last_size.load(std::memory_order_relaxed);
  std::string out;
  out.reserve(std::max<std::size_t>(128, hint + hint / 16));
  json::append_text(out, store);
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

StoreHandle make_store_handle(AppStore store) { return std::make_shared<StoreCell>(std::move(store)); }

}  // namespace ombrel::store
