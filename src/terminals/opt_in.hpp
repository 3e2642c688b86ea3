#pragma once

// Typing into terminals is off until the operator switches it on: one flag
// per operator, held in memory only (every flag is off after a restart),
// keyed by the caller's e-mail or, without one, its subject.

#include <string>
#include <unordered_map>

#include "records/auth/auth_session.hpp"
#include "terminals/guarded.hpp"
#include "terminals/shell/session.hpp"

namespace ombrel::terminals {

inline constexpr std::string_view kOptInPoisoned = "terminal opt-in registry is poisoned";
inline constexpr std::string_view kNoTerminalActor = "terminal commands require an authenticated actor";

class InteractiveOptInRegistry {
 public:
  // Sets the flag of `key`; 500 when the lock is poisoned.
  ApiResult set(const std::string& key, bool enabled);
  // The flag of `key`: false when unset or when the lock is poisoned.
  bool enabled(const std::string& key);

  Guarded<std::unordered_map<std::string, bool>> flags;
};

// The trimmed e-mail, or the trimmed subject when that is blank, with ASCII
// letters lower-cased; 401 when nothing is left.
ApiValue<std::string> terminal_actor_key(const records::AuthSession& session);

// Whether the caller has switched typing on; false for a caller without a key.
bool interactive_input_enabled(InteractiveOptInRegistry& registry, const records::AuthSession& session);

}  // namespace ombrel::terminals
