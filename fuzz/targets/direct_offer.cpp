// A direct call's start offer: reading never crashes, and an offer read is
// one the start may act on: a direct provider, a voice the service knows,
// and a language, style and pace among the accepted ones.

#include <string_view>

#include "calls/direct/direct_start.hpp"
#include "fuzz_check.hpp"
#include "voice/voice_settings.hpp"

OMBREL_FUZZ_TARGET {
  auto offer = ombrel::calls::read_direct_offer(ombrel::fuzz::as_text(data, size));
  if (!offer) return 0;
  FUZZ_CHECK(offer->provider != ombrel::voice::VoiceProvider::openai);
  FUZZ_CHECK(ombrel::voice::classify_voice_id(offer->voice).has_value());
  FUZZ_CHECK(offer->language == "en" || offer->language == "es");
  FUZZ_CHECK(offer->style == "natural" || offer->style == "concise");
  FUZZ_CHECK(offer->pace == "natural" || offer->pace == "relaxed" || offer->pace == "brisk");
  return 0;
}
