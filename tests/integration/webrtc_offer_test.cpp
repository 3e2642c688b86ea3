// A real browser's WebRTC offer against the ChatGPT voice offer check:
// headless Chromium makes the offer (an audio transceiver and a data
// channel) at test time; it passes, and edited into each refused shape it
// fails.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "voice/gpt_live/gpt_live_sdp.hpp"

namespace {

std::string replace_first(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The text between `from` (inclusive) and the next section or the end.
std::string section_of(const std::string& sdp, const std::string& from) {
  const auto begin = sdp.find(from);
  const auto end = sdp.find("\r\nm=", begin + 1);
  return sdp.substr(begin, end == std::string::npos ? std::string::npos : end + 2 - begin);
}

std::string browser_offer() {
  const std::string chromium = ombrel::test::find_program("chromium");
  const std::string node = ombrel::test::find_program("node");
  if (chromium.empty() || node.empty()) return {};
  ombrel::test::TempDir home;
  ombrel::test::ChildProcess driver(
      node, {ombrel::test::source_dir() + "/tests/integration/browser_webrtc_offer.js", chromium},
      {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"HOME", home.str()}});
  auto status = driver.wait(std::chrono::seconds(120));
  EXPECT_TRUE(status && status->code == 0) << driver.err();
  if (!status || status->code != 0) return {};
  return nlohmann::json::parse(driver.out()).at("sdp").get<std::string>();
}

TEST(WebRtcOffer, ABrowserOfferPassesAndItsEditedFormsFail) {
  if (ombrel::test::find_program("chromium").empty() || ombrel::test::find_program("node").empty()) {
    GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps";
  }
  const std::string offer = browser_offer();
  ASSERT_FALSE(offer.empty());
  ASSERT_NE(offer.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos) << offer;
  EXPECT_TRUE(ombrel::voice::validate_sdp_offer(offer)) << offer;
  EXPECT_TRUE(ombrel::voice::validate_sdp_offer(offer.substr(0, offer.size() - 2)));

  const std::string audio = section_of(offer, "m=audio ");
  const std::string data = section_of(offer, "m=application ");
  const auto audio_line_end = audio.find("\r\n");
  struct Edit {
    const char* name;
    std::string sdp;
  };
  const std::vector<Edit> edits = {
      {"setup active", replace_first(offer, "a=setup:actpass", "a=setup:active")},
      {"data channel setup passive",
       replace_first(offer, data, replace_first(data, "a=setup:actpass", "a=setup:passive"))},
      {"data channel without setup", replace_first(offer, data, replace_first(data, "a=setup:actpass\r\n", ""))},
      {"second setup", replace_first(offer, "a=setup:actpass\r\n", "a=setup:actpass\r\na=setup:actpass\r\n")},
      {"no sctp port", replace_first(offer, "a=sctp-port:5000\r\n", "")},
      {"sctp port 0", replace_first(offer, "a=sctp-port:5000", "a=sctp-port:0")},
      {"sctp port 65536", replace_first(offer, "a=sctp-port:5000", "a=sctp-port:65536")},
      {"sctp port with plus", replace_first(offer, "a=sctp-port:5000", "a=sctp-port:+5000")},
      {"legacy sctpmap", offer + "a=sctpmap:5000 webrtc-datachannel 1024\r\n"},
      {"two audio sections", offer + audio},
      {"two data channels", offer + data},
      {"data channel first", replace_first(offer, audio + data, data + audio)},
      {"doubled payload space", replace_first(offer, audio.substr(0, audio_line_end),
                                              replace_first(audio.substr(0, audio_line_end), " 0 ", "  0 "))},
      {"payload type not a number", replace_first(offer, " 111 ", " opus ")},
      {"video section", replace_first(offer, "m=audio ", "m=video ")},
      {"lone line feed after v=0", replace_first(offer, "v=0\r\n", "v=0\n")},
      {"empty last line", offer + "\r\n"},
      {"cut to 49 bytes", offer.substr(0, 49)},
      {"grown past 16,384 bytes", offer + std::string(ombrel::voice::kSdpOfferMaxBytes - offer.size() + 1, 'a')},
  };
  for (const auto& edit : edits) {
    EXPECT_NE(edit.sdp, offer) << edit.name;
    EXPECT_FALSE(ombrel::voice::validate_sdp_offer(edit.sdp)) << edit.name;
  }
}

}  // namespace
