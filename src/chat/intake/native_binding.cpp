#include "chat/intake/native_binding.hpp"

#include <chrono>
#include <filesystem>

#include "core/runtime/blocking.hpp"
#include "core/sqlite.hpp"
#include "core/text/text.hpp"
#include "store/app_store.hpp"
#include "store/paths.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/model_route.hpp"
#include "tovrin/native/native_resolve.hpp"
#include "tovrin/state/session_refs.hpp"
#include "tovrin/state/state_db.hpp"

namespace ombrel::chat {

std::optional<std::optional<std::string>> recorded_native_session_id(const store::AppStore& store,
                                                                      const std::string& session_id) {
  const auto found = store.sessions.find(session_id);
  if (found == store.sessions.end()) return std::nullopt;
  const auto& recorded = found->second.tovrin_session_id;
  if (!recorded) return std::optional<std::string>();
  const std::string_view id = core::trim(*recorded);
  if (id.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(id));
}

NativeBindingCheck check_session_native_binding(store::AppStore& store, const std::string& session_id,
                                                const std::optional<NativeSessionProbe>& probe,
                                                const core::DateTime& now) {
  const auto session = store.sessions.find(session_id);
  if (session == store.sessions.end()) return {};
  const auto recorded = recorded_native_session_id(store, session_id);
  NativeBindingCheck out;
  if (!*recorded) {
    out.kind = NativeBindingCheck::Kind::checked;
    return out;
  }
  const std::string& id = **recorded;
  if (!probe || probe->native_session_id != id) {
    out.kind = NativeBindingCheck::Kind::probe_again;
    out.id_to_probe = id;
    return out;
  }
  out.kind = NativeBindingCheck::Kind::checked;
  out.binding.bound = id;
  if (probe->exists) {
    out.binding.resumable = id;
    return out;
  }
  session->second.tovrin_session_id.reset();
  session->second.updated_at = now;
  out.binding.stale = id;
  return out;
}

boost::asio::awaitable<std::optional<SessionNativeBinding>> check_session_native_binding(store::StoreServicePtr store,
                                                                                         std::string session_id,
                                                                                         std::string profile_home,
                                                                                         const core::Clock& clock,
                                                                                         core::BlockingPool& pool) {
  std::optional<NativeSessionProbe> probe;
  std::optional<std::string> to_probe;
  {
    auto guard = co_await store->store()->read();
    const auto recorded = recorded_native_session_id(*guard, session_id);
    if (!recorded) co_return std::nullopt;
    to_probe = *recorded;
  }
  for (;;) {
    if (to_probe) {
      const std::string id = *to_probe;
      const bool exists =
          co_await core::blocking(pool, [home = profile_home, id] { return tovrin::native_session_exists(home, id); });
      probe = NativeSessionProbe{id, exists};
    }
    auto check = (co_await store->commit(
                      [&](store::AppStore& app) {
                        auto checked = check_session_native_binding(app, session_id, probe,
                                                                    core::DateTime::from_time_point(clock.wall_now()));
                        const bool cleared = checked.binding.stale.has_value();
                        return store::Mutated{std::move(checked), cleared};
                      },
                      store::Durability::with_next_write))
                     .value;
    switch (check.kind) {
      case NativeBindingCheck::Kind::session_not_found:
        co_return std::nullopt;
      case NativeBindingCheck::Kind::checked:
        co_return std::move(check.binding);
      case NativeBindingCheck::Kind::probe_again:
        to_probe = std::move(check.id_to_probe);
        break;
    }
  }
}

}  // namespace ombrel::chat
