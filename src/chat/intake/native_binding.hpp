#pragma once

// Whether a native session that a chat run may resume still exists, and the
// check of the native session a chat session is bound to.
//
// The existence check reads the platform's files and its state.db (busy
// timeout 5 s), so it runs on the blocking pool and never under the store
// lock: the binding check is split into a probe made without the lock and an
// update made under the write lock, which applies the probe only while the
// session is still bound to the id that was probed.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "core/time/time.hpp"
#include "store/handle.hpp"
#include "store/service.hpp"

namespace ombrel::chat {

// The binding of a chat session to a native session, all three trimmed.
struct SessionNativeBinding {
  std::optional<std::string> bound;
  std::optional<std::string> resumable;  // the bound id, when it still exists
  std::optional<std::string> stale;      // the bound id, when it was cleared
  friend bool operator==(const SessionNativeBinding&, const SessionNativeBinding&) = default;
};

// What a probe found for one id.
struct NativeSessionProbe {
  std::string native_session_id;
  bool exists = false;
};

// The session's recorded native session id, trimmed; none when blank.
// Outer none: the session is not in the store. Call under a store lock.
std::optional<std::optional<std::string>> recorded_native_session_id(const store::AppStore& store,
                                                                      const std::string& session_id);

struct NativeBindingCheck {
  enum class Kind { session_not_found, checked, probe_again };
  Kind kind = Kind::session_not_found;
  SessionNativeBinding binding;             // when checked
  std::optional<std::string> id_to_probe;   // when probe_again: the id bound now
};

// Under the write lock. With the session bound to nothing, checked with all
// three none. With the session bound to the probe's id: resumable when the
// probe found it; otherwise the binding is cleared, updated_at set to now and
// the id reported stale (the caller saves the store). Bound to another id
// (it changed since the probe, or no probe was made): probe_again.
NativeBindingCheck check_session_native_binding(store::AppStore& store, const std::string& session_id,
                                                const std::optional<NativeSessionProbe>& probe,
                                                const core::DateTime& now);

// The whole check for a caller that holds no store lock: read the binding,
// probe it on `pool`, apply it in a commit, again while the
// binding keeps changing; a cleared binding is dated on `clock` and rides on
// the store's next write. None when the session is not in the store.
boost::asio::awaitable<std::optional<SessionNativeBinding>> check_session_native_binding(store::StoreServicePtr store,
                                                                                         std::string session_id,
                                                                                         std::string profile_home,
                                                                                         const core::Clock& clock,
                                                                                         core::BlockingPool& pool);

}  // namespace ombrel::chat
