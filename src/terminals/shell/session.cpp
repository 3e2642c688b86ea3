#include "terminals/shell/session.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text/text.hpp"

namespace ombrel::terminals {

namespace {

std::string timestamp_text(const core::DateTime& t) { return core::format_rfc3339(t); }

std::size_t event_payload_bytes(const TerminalOutputEvent& event) {
  return event.data.text().size() + (event.data_b64 ? event.data_b64->text().size() : 0);
}

}  // namespace

core::RedactedText terminal_event_session_json(const TerminalOutputEvent& event) {
  std::vector<redaction::StreamMember> members;
  members.reserve(5);
  members.push_back({"session_id", event.id});
  members.push_back({"event", event.event});
  members.push_back({"data", event.data});
  if (event.data_b64) members.push_back({"data_b64", *event.data_b64});
  members.push_back({"timestamp", timestamp_text(event.timestamp)});
  return redaction::stream_ordered_object(members);
}

core::RedactedText terminal_event_tab_json(const TerminalOutputEvent& event) {
  std::vector<redaction::StreamMember> members;
  members.reserve(5);
  members.push_back({"tabId", event.id});
  members.push_back({"event", event.event});
  members.push_back({"data", event.data});
  if (event.data_b64) {
    members.push_back({"dataB64", *event.data_b64});
  } else {
    members.push_back({"dataB64", std::monostate{}});
  }
  members.push_back({"timestamp", timestamp_text(event.timestamp)});
  return redaction::stream_ordered_object(members);
}

TerminalOutputEvent terminal_reset_event(std::string id, core::DateTime now) {
  return TerminalOutputEvent{std::move(id), "reset", {}, redaction::RedactedPiece("G1syShtbSA=="), now};
}

std::shared_ptr<TerminalOutput> make_terminal_output() {
  return std::make_shared<TerminalOutput>(kTerminalEventCapacity, kTerminalEventPayloadLimit, &event_payload_bytes);
}

core::Error api_error(core::ErrorCode code, std::string_view message) {
  return core::Error{std::string(message), code};
}

ApiValue<TerminalSessionPtr> find_running_terminal_session(TerminalTabRegistry& registry, const std::string& profile,
                                                           const std::optional<std::string>& resume,
                                                           TerminalTabKind kind) {
  auto found = registry.tabs.with([&](auto& tabs) -> TerminalSessionPtr {
    for (const auto& [id, session] : tabs) {
      auto matches = session->state.with([&](const TerminalSessionState& st) {
        return st.meta.agent_id == profile && st.meta.tovrin_session_id == resume && st.meta.kind == kind &&
               st.status == kStatusRunning;
      });
      if (matches.value_or(false)) return session;
    }
    return nullptr;
  });
  if (!found) return std::unexpected(api_error(core::ErrorCode::unspecified, kTabRegistryPoisoned));
  return *found;
}

ApiValue<std::size_t> count_open_terminals(TerminalTabRegistry& registry, const std::filesystem::path& path,
                                           const core::Clock& clock) {
  auto live = registry.tabs.with([](auto& tabs) {
    std::unordered_set<std::string> ids;
    for (const auto& [id, session] : tabs) ids.insert(id);
    return ids;
  });
  if (!live) return std::unexpected(api_error(core::ErrorCode::unspecified, kTabRegistryPoisoned));
  for (const auto& tab : load_terminal_tabs_file(path, clock).tabs) live->insert(tab.id);
  return live->size();
}

SpawnReservation::~SpawnReservation() {
  if (registry_ != nullptr) release_terminal_spawn(*registry_, key_);
}

SpawnKey terminal_spawn_key(const std::string& profile, const std::optional<std::string>& resume) {
  std::optional<std::string> trimmed;
  if (resume) {
    std::string_view t = core::trim(*resume);
    if (!t.empty()) trimmed = std::string(t);
  }
  return {profile, std::move(trimmed)};
}

ApiValue<SpawnReservation> reserve_terminal_spawn(TerminalTabRegistry& registry, SpawnKey key,
                                                  const std::vector<std::string>& stored_user_ids) {
  enum class Outcome { kReserved, kLimit, kStarting, kReservationsPoisoned };
  auto outcome = registry.tabs.with([&](auto& tabs) {
    std::unordered_set<std::string> ids(stored_user_ids.begin(), stored_user_ids.end());
    for (const auto& [id, session] : tabs) ids.insert(id);
    auto reserved = registry.reservations.with([&](std::set<SpawnKey>& pending) {
      if (ids.size() + pending.size() >= kMaxTerminalTabs) return Outcome::kLimit;
      if (!pending.insert(key).second) return Outcome::kStarting;
      return Outcome::kReserved;
    });
    return reserved.value_or(Outcome::kReservationsPoisoned);
  });
  if (!outcome) return std::unexpected(api_error(core::ErrorCode::unspecified, kTabRegistryPoisoned));
  switch (*outcome) {
    case Outcome::kLimit:
      return std::unexpected(api_error(core::ErrorCode::conflict,
                                       fmt::format("Ombrel supports at most {} terminal tabs", kMaxTerminalTabs)));
    case Outcome::kStarting:
      return std::unexpected(
          api_error(core::ErrorCode::conflict, "TUI session is already starting for this profile/session"));
    case Outcome::kReservationsPoisoned:
      return std::unexpected(api_error(core::ErrorCode::unspecified, kReservationsPoisoned));
    case Outcome::kReserved:
      break;
  }
  return SpawnReservation(registry, std::move(key));
}

void release_terminal_spawn(TerminalTabRegistry& registry, const SpawnKey& key) {
  registry.reservations.run([&](std::set<SpawnKey>& pending) { pending.erase(key); });
}

ApiResult register_terminal_session(TerminalTabRegistry& registry, const TerminalSessionPtr& session,
                                    SpawnReservation* reservation) {
  std::string id = terminal_session_id(*session);
  bool done = registry.tabs.run([&](auto& tabs) {
    tabs.insert_or_assign(id, session);
    if (reservation != nullptr) {
      release_terminal_spawn(registry, reservation->key());
      reservation->settled();
    }
  });
  if (!done) return std::unexpected(api_error(core::ErrorCode::unspecified, kTabRegistryPoisoned));
  return {};
}

ApiValue<TerminalSessionPtr> unregister_terminal_session(TerminalTabRegistry& registry, const std::string& id) {
  auto taken = registry.tabs.with([&](auto& tabs) -> TerminalSessionPtr {
    auto it = tabs.find(id);
    if (it == tabs.end()) return nullptr;
    TerminalSessionPtr out = std::move(it->second);
    tabs.erase(it);
    return out;
  });
  if (!taken) return std::unexpected(api_error(core::ErrorCode::unspecified, kTabRegistryPoisoned));
  return *taken;
}

ApiValue<std::vector<TerminalSessionState>> list_terminal_sessions(TerminalTabRegistry& registry) {
  auto views = registry.tabs.with([](auto& tabs) {
    std::vector<TerminalSessionState> out;
    for (const auto& [id, session] : tabs) {
      auto copy = session->state.with([](const TerminalSessionState& st) { return st; });
      if (copy) out.push_back(std::move(*copy));
    }
    return out;
  });
  if (!views) return std::unexpected(api_error(core::ErrorCode::unspecified, kTabRegistryPoisoned));
  std::sort(views->begin(), views->end(),
            [](const TerminalSessionState& a, const TerminalSessionState& b) { return a.meta.id < b.meta.id; });
  return std::move(*views);
}

std::string terminal_session_id(TerminalSession& session) {
  return session.state.with([](const TerminalSessionState& st) { return st.meta.id; }).value_or(std::string());
}

bool is_agent_mirror_session(TerminalSession& session) {
  return session.state.with([](const TerminalSessionState& st) { return st.meta.kind == TerminalTabKind::kAgentMirror; })
      .value_or(false);
}

std::optional<std::string> selected_tab_id_snapshot(TerminalTabRegistry& registry) {
  return registry.selected.with([](const std::optional<std::string>& id) { return id; }).value_or(std::nullopt);
}

}  // namespace ombrel::terminals
