// The shape check of a ChatGPT voice offer's session description. Beyond "no
// crash" it checks what the check promises about any text it accepts:
// - its length lies within the bounds and it begins with "v=0" CR LF;
// - no line is empty or longer than 1,024 bytes, none holds a control byte;
// - exactly one audio section comes first, at most one data-channel section
//   follows it, and every section carries "a=setup:actpass";
// - no legacy "a=sctpmap:" line;
// and that the answer does not depend on the text's storage (a copy gives
// the same answer).

#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "voice/gpt_live/gpt_live_sdp.hpp"

namespace {

using namespace ombrel;

void check_accepted(std::string_view sdp) {
  FUZZ_CHECK(sdp.size() >= voice::kSdpOfferMinBytes && sdp.size() <= voice::kSdpOfferMaxBytes);
  FUZZ_CHECK(sdp.starts_with("v=0\r\n"));
  if (sdp.ends_with("\r\n")) sdp.remove_suffix(2);
  int audio = 0;
  int application = 0;
  int sections = 0;
  int setups = 0;
  for (;;) {
    const auto end = sdp.find("\r\n");
    const std::string_view line = sdp.substr(0, end);
    FUZZ_CHECK(!line.empty() && line.size() <= voice::kSdpLineMaxBytes);
    for (char ch : line) {
      const auto byte = static_cast<unsigned char>(ch);
      FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
    }
    if (line.size() > 1) {
      if (line.starts_with("m=audio ")) {
        FUZZ_CHECK(sections == 0);
        ++audio;
        ++sections;
      } else if (line.starts_with("m=")) {
        FUZZ_CHECK(line == "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
        FUZZ_CHECK(audio == 1 && application == 0 && setups == sections);
        ++application;
        ++sections;
      }
      FUZZ_CHECK(!line.starts_with("a=sctpmap:"));
      if (line.starts_with("a=setup:")) {
        FUZZ_CHECK(line == "a=setup:actpass" && sections > 0);
        ++setups;
      }
    }
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + 2);
  }
  FUZZ_CHECK(audio == 1 && application <= 1 && setups == sections);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);
  const bool accepted = voice::validate_sdp_offer(text);
  FUZZ_CHECK(voice::validate_sdp_offer(std::string(text)) == accepted);
  if (accepted) check_accepted(text);
  return 0;
}
