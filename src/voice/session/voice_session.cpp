#include "voice/session/voice_session.hpp"

#include <array>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/error.hpp"
#include "json/writer.hpp"
#include "redaction/json_redaction.hpp"
#include "runs/launch/request_actor.hpp"

namespace ombrel::voice {

namespace {

std::string actor_of(const records::AuthSession& owner) {
  auto actor = runs::resolve_request_actor(&owner, std::nullopt);
  return actor ? std::move(*actor) : std::string();
}

std::string type_error(const nlohmann::json& value, std::string_view expected) {
  return json::msg::invalid_type(json::msg::given_value(value), expected);
}

// Refuses keys outside `known` and reports the first missing of `required`.
std::optional<std::string> check_keys(const nlohmann::json& object, std::span<const std::string_view> known,
                                      std::span<const std::string_view> required) {
  for (const auto& [key, _] : object.items()) {
    bool found = false;
    for (auto k : known) found = found || k == key;
    if (!found) return json::msg::unknown_field(key, known);
  }
  for (auto k : required) {
    if (!object.contains(k)) return json::msg::missing_field(k);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> read_string(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const nlohmann::json& object,
                                                                            std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  auto text = read_string(*it);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<double, std::string> read_degrees(const nlohmann::json& value) {
  if (!value.is_number()) return std::unexpected(type_error(value, "f64"));
  return value.get<double>();
}

}  // namespace

VoiceSession::VoiceSession(Init init, const core::Clock& clock)
    : app_view(std::move(init.app_view)),
      id_(std::move(init.id)),
      binding_(std::move(init.binding)),
      owner_(std::move(init.owner)),
      actor_(actor_of(owner_)),
      scope_(std::move(init.scope)),
      expires_at_(init.expires_at),
      clock_(clock),
      store_(std::move(init.store)) {}

std::optional<VoiceProvider> VoiceSession::provider() const {
  const int p = provider_.load(std::memory_order_acquire);
  if (p < 0) return std::nullopt;
  return static_cast<VoiceProvider>(p);
}

bool VoiceSession::set_provider(VoiceProvider provider) {
  int unset = -1;
  return provider_.compare_exchange_strong(unset, static_cast<int>(provider), std::memory_order_acq_rel);
}

std::expected<VoiceProvider, std::string> read_voice_provider(const nlohmann::json& value) {
  static constexpr std::array<std::string_view, 3> kNames{"openai", "xai", "gemini"};
  const nlohmann::json* name = &value;
  // The one-key object form of a unit variant: {"openai": null}.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    const std::string key = value.begin().key();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (key == kNames[i]) return static_cast<VoiceProvider>(i);
    }
    return std::unexpected(json::msg::unknown_variant(key, kNames));
  }
  if (!name->is_string()) return std::unexpected(type_error(value, "a string or a one-key object"));
  const auto& text = name->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (text == kNames[i]) return static_cast<VoiceProvider>(i);
  }
  return std::unexpected(json::msg::unknown_variant(text, kNames));
}

std::expected<VoiceScope, std::string> read_voice_scope(const nlohmann::json& value) {
  static constexpr std::array<std::string_view, 2> kKinds{"chat", "global"};
  if (!value.is_object()) return std::unexpected(type_error(value, "internally tagged enum VoiceScope"));
  auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected(json::msg::missing_field("kind"));
  auto tag = read_string(*kind);
  if (!tag) return std::unexpected(tag.error());
  if (*tag == "global") {
    static constexpr std::array<std::string_view, 1> kKnown{"kind"};
    if (auto bad = check_keys(value, kKnown, {})) return std::unexpected(*bad);
    return VoiceScope{};
  }
  if (*tag != "chat") return std::unexpected(json::msg::unknown_variant(*tag, kKinds));
  static constexpr std::array<std::string_view, 3> kKnown{"kind", "session_id", "agent_id"};
  static constexpr std::array<std::string_view, 2> kRequired{"session_id", "agent_id"};
  if (auto bad = check_keys(value, kKnown, kRequired)) return std::unexpected(*bad);
  auto session = read_string(value.at("session_id"));
  if (!session) return std::unexpected(session.error());
  auto agent = read_string(value.at("agent_id"));
  if (!agent) return std::unexpected(agent.error());
  return VoiceScope{VoiceScope::Kind::chat, std::move(*session), std::move(*agent)};
}

std::expected<VoiceLocation, std::string> parse_voice_location(const nlohmann::json& value) {
  static constexpr std::array<std::string_view, 2> kKeys{"lat", "lon"};
  if (!value.is_object()) return std::unexpected(type_error(value, "struct VoiceLocation"));
  if (auto bad = check_keys(value, kKeys, kKeys)) return std::unexpected(*bad);
  auto lat = read_degrees(value.at("lat"));
  if (!lat) return std::unexpected(lat.error());
  auto lon = read_degrees(value.at("lon"));
  if (!lon) return std::unexpected(lon.error());
  return VoiceLocation{*lat, *lon};
}

std::expected<std::optional<VoiceLocation>, std::string> parse_optional_voice_location(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::optional<VoiceLocation>();
  auto location = parse_voice_location(*value);
  if (!location) return std::unexpected(location.error());
  return std::optional<VoiceLocation>(*location);
}

std::expected<AppView, std::string> read_app_view(const nlohmann::json& value) {
  static constexpr std::array<std::string_view, 4> kKeys{"page", "session_id", "agent_id", "location"};
  if (!value.is_object()) return std::unexpected(type_error(value, "struct AppView"));
  if (auto bad = check_keys(value, kKeys, {})) return std::unexpected(*bad);
  AppView view;
  if (auto it = value.find("page"); it != value.end()) {
    auto page = read_string(*it);
    if (!page) return std::unexpected(page.error());
    view.page = std::move(*page);
  }
  auto session = read_optional_string(value, "session_id");
  if (!session) return std::unexpected(session.error());
  auto agent = read_optional_string(value, "agent_id");
  if (!agent) return std::unexpected(agent.error());
  auto it = value.find("location");
  auto location = parse_optional_voice_location(it == value.end() ? nullptr : &*it);
  if (!location) return std::unexpected(location.error());
  view.session_id = std::move(*session);
  view.agent_id = std::move(*agent);
  view.location = *location;
  return view;
}

std::expected<AppView, std::string> read_optional_app_view(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return AppView{};
  return read_app_view(*value);
}

std::expected<std::string, std::string> read_voice_style(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return default_voice_style();
  return read_string(*value);
}

std::string default_voice_style() { return "natural"; }

bool app_view_page_valid(std::string_view page) {
  if (page.size() > 64) return false;
  for (unsigned char c : page) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

http::Reply voice_provider_changed_error(std::optional<VoiceProvider> profile_provider) {
  const std::string name = profile_provider ? std::string(voice_provider_name(*profile_provider)) : "unknown";
  nlohmann::json body = nlohmann::json::object();
  body["error"] = fmt::format("This profile's voice now uses another provider (provider={}).", name);
  body["provider"] = name;
  return http::json_value_reply(body, 409);
}

bool live_voice_enabled(const VoiceSession& session, bool feature_enabled,
                        std::chrono::steady_clock::time_point mono_now,
                        std::chrono::system_clock::time_point wall_now) {
  if (!session.active()) return false;
  if (!(mono_now < session.expires_at())) return false;
  if (!(wall_now < session.owner().expires_at.time_point())) return false;
  return feature_enabled;
}

bool live_voice_enabled(const VoiceSession& session, bool feature_enabled) {
  return live_voice_enabled(session, feature_enabled, session.clock().mono_now(), session.clock().wall_now());
}

namespace {

// The event's compact text after the display rules, as the reply redaction
// boundary would give it inside a poll's reply (the events route is exempt
// from the boundary, and a poll writes these texts as they are); empty when
// the boundary would refuse it, and a reply that would hold it then fails
// as the boundary fails.
std::string voice_event_display_text(const nlohmann::json& event) {
  // In a poll's reply an event stands three levels down ({"events": [{"event": ...}]}),
  // so it gets the nesting the reply boundary would have left it.
  constexpr std::size_t kReplyLevelsAbove = 3;
  try {
    auto shown = redaction::sanitize_json_text_for_display(json::dump(event), std::string_view("event"),
                                                           redaction::kMaxJsonNesting - kReplyLevelsAbove);
    return shown ? std::move(*shown) : std::string();
  } catch (const std::exception&) {
    // Out of memory: nothing partial may leave, as at the boundary.
    return std::string();
  }
}

void append_voice_event_shown(VoiceEventState& state, nlohmann::json event, std::string display_text) {
  state.sequence += 1;
  nlohmann::json entry = nlohmann::json::object();
  entry["event"] = std::move(event);
  entry["sequence"] = state.sequence;
  std::string text;
  if (!display_text.empty()) {
    // The entry's compact text, keys in byte order, around the event's
    // display form.
    text.reserve(display_text.size() + 40);
    text += R"({"event":)";
    text += display_text;
    text += R"(,"sequence":)";
    text += std::to_string(state.sequence);
    text += '}';
  }
  state.event_texts.push_back(std::move(text));
  state.events.push_back(std::move(entry));
  while (state.events.size() > kVoiceEventRingSize) {
    state.events.pop_front();
    state.event_texts.pop_front();
  }
}

}  // namespace

void append_voice_event(VoiceEventState& state, nlohmann::json event) {
  std::string shown = voice_event_display_text(event);
  append_voice_event_shown(state, std::move(event), std::move(shown));
}

boost::asio::awaitable<void> push_voice_event(VoiceSession& session, nlohmann::json event) {
  // Redacted before the ring is locked: a poll waits for no rule.
  std::string shown = voice_event_display_text(event);
  auto guard = co_await session.state_lock.lock();
  append_voice_event_shown(session.state, std::move(event), std::move(shown));
}

void reset_voice_call_state(VoiceSession& session) {
  session.deactivate();
  {
    std::lock_guard lock(session.frame_lock);
    session.frames.live_frame.reset();
    session.frames.photo_frame.reset();
  }
  // A holder of the pending lock may be about to answer one of them; the
  // call is no longer live, so what it answers is refused anyway.
  if (auto guard = session.pending_lock.try_lock()) {
    auto dropped = std::move(session.pending_confirmations);
    session.pending_confirmations.clear();
  }
}

}  // namespace ombrel::voice
