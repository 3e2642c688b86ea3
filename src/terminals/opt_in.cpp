#include "terminals/opt_in.hpp"

#include "core/text/text.hpp"

namespace ombrel::terminals {

ApiResult InteractiveOptInRegistry::set(const std::string& key, bool enabled) {
  if (!flags.run([&](auto& map) { map.insert_or_assign(key, enabled); })) {
    return std::unexpected(api_error(core::ErrorCode::unspecified, kOptInPoisoned));
  }
  return {};
}

bool InteractiveOptInRegistry::enabled(const std::string& key) {
  return flags
      .with([&](const auto& map) {
        auto it = map.find(key);
        return it != map.end() && it->second;
      })
      .value_or(false);
}

ApiValue<std::string> terminal_actor_key(const records::AuthSession& session) {
  std::string_view identity = core::trim(session.email);
  if (identity.empty()) identity = core::trim(session.sub);
  std::string key = core::ascii_lower(core::trim(identity));
  if (key.empty()) return std::unexpected(api_error(core::ErrorCode::unauthenticated, kNoTerminalActor));
  return key;
}

bool interactive_input_enabled(InteractiveOptInRegistry& registry, const records::AuthSession& session) {
  auto key = terminal_actor_key(session);
  return key && registry.enabled(*key);
}

}  // namespace ombrel::terminals
