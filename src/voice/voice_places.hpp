#pragma once

// Where a voice call is: its location, rounded to two decimals, and a short
// place name ("Ely, England") looked up by reverse geocoding and cached per
// 0.01-degree cell for the life of the process.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "http/client/client.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::voice {

// A JSON value as card text: strings only, control characters other than
// the line feed turned into spaces, trimmed, cut to at most `max_bytes` on a
// character boundary and trimmed at the end again; nothing when the result
// is empty.
std::optional<std::string> clean_card_text(const nlohmann::json& value, std::size_t max_bytes);
// The same for a string's content.
std::optional<std::string> clean_card_string(std::string_view text, std::size_t max_bytes);

// The place name of a reverse-geocoding reply's "address": the first
// locality (city, town, village, municipality, county) with its region
// (state, else country) when that differs; nothing without a locality.
std::optional<std::string> place_name_of(const nlohmann::json& reply);

// The cache key of a rounded position: each coordinate times 100, rounded
// to the nearest integer.
std::pair<std::int64_t, std::int64_t> place_cache_key(double lat, double lon);

// The location as stored: finite, |lat| <= 90, |lon| <= 180, each rounded
// to two decimals (half away from zero); nothing for anything else.
std::optional<VoiceLocation> rounded_voice_location(const VoiceLocation& location);

// A copy of the session's location and place name (location unset: none).
std::optional<VoicePlace> read_voice_location(VoiceSession& session);

// The place-name lookups of one service: the reverse-geocoding service,
// the cache, and where the lookups run.
class VoicePlaces {
 public:
  using Fetch = std::function<boost::asio::awaitable<core::Result<http::ClientResponse>>(http::ClientRequest,
                                                                                         http::ClientOptions)>;

  // `nominatim_url`: the service's base address (OMBREL_NOMINATIM_URL);
  // none means positions never leave the host and no name is looked up.
  // `fetch` makes the lookups' requests (fetch_on a pool, but for a test).
  VoicePlaces(std::optional<std::string> nominatim_url, boost::asio::any_io_executor executor, Fetch fetch);

  // Stores a valid location on the session (rounded) and starts a lookup
  // unless the session already holds exactly that position with a name.
  // Invalid or missing input is ignored. True when a lookup was started.
  bool set_voice_location(const std::shared_ptr<VoiceSession>& session, std::optional<VoiceLocation> location);

  // Names the rounded position: from the cache, else from the service (and
  // then cached); the name goes to the session when it still exists and
  // still holds that position. Failures are silent.
  boost::asio::awaitable<void> reverse_geocode_location(std::weak_ptr<VoiceSession> session, double lat, double lon);

  std::optional<std::string> cached(double lat, double lon);

  // HTTP requests run on `pool`, which outlives the places.
  static Fetch fetch_on(core::BlockingPool& pool);

 private:
  boost::asio::awaitable<std::optional<std::string>> look_up(double lat, double lon);

  const std::optional<std::string> base_url_;
  boost::asio::any_io_executor executor_;
  Fetch fetch_;
  std::mutex cache_mutex_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> cache_;
};

}  // namespace ombrel::voice
