#include "voice/voice_places.hpp"

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "core/runtime/blocking.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPlaceTextBytes = 60;
constexpr std::size_t kReplyBytes = 64 * 1024;
constexpr std::chrono::seconds kLookupLimit{4};

double round_two_decimals(double v) { return std::round(v * 100.0) / 100.0; }

// True when the text needs no replacement: valid UTF-8 without a control
// character other than the line feed (C1 controls are C2 80..C2 9F).
bool plain_card_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return core::is_valid_utf8(text);
}

}  // namespace

std::optional<std::string> clean_card_text(const nlohmann::json& value, std::size_t max_bytes) {
  if (!value.is_string()) return std::nullopt;
  return clean_card_string(value.get_ref<const std::string&>(), max_bytes);
}

std::optional<std::string> clean_card_string(std::string_view text, std::size_t max_bytes) {
  if (plain_card_text(text)) {
    const std::string_view out = core::trim_end(core::truncate_bytes(core::trim(text), max_bytes));
    if (out.empty()) return std::nullopt;
    return std::string(out);
  }
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto step = core::utf8_decode_at(text, i);
    // Line feeds stay: a card's detail or summary may be several lines.
    if (step.valid && core::is_control(step.scalar) && step.scalar != U'\n') {
      spaced.push_back(' ');
    } else if (step.valid) {
      spaced.append(text, i, step.length);
    } else {
      core::utf8_append(spaced, U'\uFFFD');
    }
    i += step.length == 0 ? 1 : step.length;
  }
  // The cut may land right after a space, so trim the end again.
  std::string out(core::trim_end(core::truncate_bytes(core::trim(spaced), max_bytes)));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> place_name_of(const nlohmann::json& reply) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json* address = &kEmpty;
  if (reply.is_object()) {
    auto it = reply.find("address");
    if (it != reply.end() && it->is_object()) address = &*it;
  }
  auto cleaned = [&](const char* key) -> std::optional<std::string> {
    auto it = address->find(key);
    if (it == address->end()) return std::nullopt;
    return clean_card_text(*it, kPlaceTextBytes);
  };
  std::optional<std::string> locality;
  for (const char* key : {"city", "town", "village", "municipality", "county"}) {
    if ((locality = cleaned(key))) break;
  }
  if (!locality) return std::nullopt;
  auto region = cleaned("state");
  if (!region) region = cleaned("country");
  if (region && *region != *locality) return fmt::format("{}, {}", *locality, *region);
  return locality;
}

std::pair<std::int64_t, std::int64_t> place_cache_key(double lat, double lon) {
  // Rounded, not truncated: 0.29 * 100 is 28.999..., which truncation would
  // file under the neighbouring cell.
  return {std::llround(lat * 100.0), std::llround(lon * 100.0)};
}

std::optional<VoiceLocation> rounded_voice_location(const VoiceLocation& location) {
  if (!std::isfinite(location.lat) || !std::isfinite(location.lon)) return std::nullopt;
  if (std::fabs(location.lat) > 90.0 || std::fabs(location.lon) > 180.0) return std::nullopt;
  return VoiceLocation{round_two_decimals(location.lat), round_two_decimals(location.lon)};
}

std::optional<VoicePlace> read_voice_location(VoiceSession& session) {
  std::lock_guard lock(session.location_lock);
  if (!session.place.location) return std::nullopt;
  return session.place;
}

VoicePlaces::VoicePlaces(std::optional<std::string> nominatim_url, asio::any_io_executor executor, Fetch fetch)
    : base_url_(std::move(nominatim_url)), executor_(std::move(executor)), fetch_(std::move(fetch)) {}

VoicePlaces::Fetch VoicePlaces::fetch_on(core::BlockingPool& pool) {
  return [&pool](http::ClientRequest request, http::ClientOptions options) {
    return http::fetch(pool, std::move(request), std::move(options));
  };
}

bool VoicePlaces::set_voice_location(const std::shared_ptr<VoiceSession>& session,
                                     std::optional<VoiceLocation> location) {
  if (!session || !location) return false;
  auto rounded = rounded_voice_location(*location);
  if (!rounded) return false;
  {
    std::lock_guard lock(session->location_lock);
    if (session->place.location == rounded && session->place.place_name) return false;
    session->place.location = rounded;
    session->place.place_name.reset();
  }
  if (!base_url_) return false;
  asio::co_spawn(executor_, reverse_geocode_location(session, rounded->lat, rounded->lon), asio::detached);
  return true;
}

std::optional<std::string> VoicePlaces::cached(double lat, double lon) {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(place_cache_key(lat, lon));
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<std::optional<std::string>> VoicePlaces::look_up(double lat, double lon) {
  if (!base_url_) co_return std::nullopt;
  std::string base = *base_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::ClientRequest request;
  request.url = fmt::format("{}/reverse?lat={}&lon={}&zoom=10&format=jsonv2", base,
                            http::form_urlencode(fmt::format("{}", lat)), http::form_urlencode(fmt::format("{}", lon)));
  request.headers.emplace_back("User-Agent", "Tovrin-Ombrel-voice/1.0");
  http::ClientOptions options;
  options.connect_timeout = kLookupLimit;
  options.total_timeout = kLookupLimit;
  options.max_body = kReplyBytes;
  auto reply = co_await fetch_(std::move(request), std::move(options));
  if (!reply) co_return std::nullopt;
  // The status is not looked at: a service that answers an error with an
  // address is still read.
  auto body = nlohmann::json::parse(reply->body, nullptr, false);
  if (body.is_discarded()) co_return std::nullopt;
  co_return place_name_of(body);
}

asio::awaitable<void> VoicePlaces::reverse_geocode_location(std::weak_ptr<VoiceSession> session, double lat,
                                                            double lon) {
  auto name = cached(lat, lon);
  if (!name) {
    name = co_await look_up(lat, lon);
    if (!name) co_return;
    std::lock_guard lock(cache_mutex_);
    cache_.insert_or_assign(place_cache_key(lat, lon), *name);
  }
  auto live = session.lock();
  if (!live) co_return;
  std::lock_guard lock(live->location_lock);
  if (live->place.location == VoiceLocation{lat, lon}) live->place.place_name = std::move(name);
}

}  // namespace ombrel::voice
