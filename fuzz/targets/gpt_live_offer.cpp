// The ChatGPT voice start's offer body. Beyond "no crash" it checks that an
// offer that reads and passes the start's checks carries an SDP offer that
// passes the shape check, a voice the service knows and a language, style
// and pace among the accepted ones; and that an offer that reads is read
// alike from the same object written by another JSON writer (members as
// that writer orders and spaces them).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "voice/gpt_live/gpt_live_start.hpp"
#include "voice/gpt_live/gpt_live_sdp.hpp"
#include "voice/voice_settings.hpp"

namespace {

using namespace ombrel;

bool same_offer(const voice::Offer& a, const voice::Offer& b) {
  return a.sdp == b.sdp && a.voice == b.voice && a.language == b.language && a.style == b.style &&
         a.pace == b.pace && a.delegation == b.delegation && a.scope == b.scope && a.app_view == b.app_view &&
         a.takeover == b.takeover && a.location == b.location;
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const std::string_view body = fuzz::as_text(data, size);
  const auto offer = voice::parse_voice_offer(body);
  if (!offer) return 0;
  if (voice::voice_offer_acceptable(*offer)) {
    FUZZ_CHECK(!offer->delegation);
    FUZZ_CHECK(voice::validate_sdp_offer(offer->sdp));
    FUZZ_CHECK(voice::classify_voice_id(offer->voice).has_value());
    FUZZ_CHECK(offer->language == "en" || offer->language == "es");
    FUZZ_CHECK(offer->style == "natural" || offer->style == "concise");
    FUZZ_CHECK(offer->pace == "natural" || offer->pace == "relaxed" || offer->pace == "brisk");
  }
  const auto value = nlohmann::json::parse(body, nullptr, false);
  FUZZ_CHECK(!value.is_discarded());
  const std::string rewritten = value.dump(2);
  const auto again = voice::parse_voice_offer(rewritten);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same_offer(*again, *offer));
  return 0;
}
