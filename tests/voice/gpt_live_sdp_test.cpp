#include "voice/gpt_live/gpt_live_sdp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::voice {
namespace {

// An offer of the shape browsers send: audio, then the data channel.
std::string sdp_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

const std::vector<std::string> kSdpSession = {"v=0", "o=- 4611731400430051336 2 IN IP4 127.0.0.1", "s=-", "t=0 0",
                                              "a=group:BUNDLE 0 1"};
const std::vector<std::string> kSdpAudio = {"m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "c=IN IP4 0.0.0.0",
                                            "a=ice-ufrag:abcd", "a=setup:actpass", "a=mid:0",
                                            "a=rtpmap:111 opus/48000/2"};
const std::vector<std::string> kSdpData = {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0",
                                           "a=setup:actpass", "a=mid:1", "a=sctp-port:5000",
                                           "a=max-message-size:262144"};

std::vector<std::string> sdp_join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<std::string> sdp_with(std::vector<std::string> lines, const std::string& from, const std::string& to) {
  for (auto& line : lines) {
    if (line == from) line = to;
  }
  return lines;
}

std::vector<std::string> sdp_without(std::vector<std::string> lines, const std::string& drop) {
  std::erase(lines, drop);
  return lines;
}

const std::vector<std::string> kSdpFull = sdp_join({kSdpSession, kSdpAudio, kSdpData});

TEST(SdpOffer, AcceptsAudioWithDataChannelAndAudioOnly) {
  EXPECT_TRUE(validate_sdp_offer(sdp_of(kSdpFull)));
  EXPECT_TRUE(validate_sdp_offer(sdp_of(sdp_join({kSdpSession, kSdpAudio}))));
  // The last line may go without its CR LF.
  std::string open_end = sdp_of(kSdpFull);
  open_end.resize(open_end.size() - 2);
  EXPECT_TRUE(validate_sdp_offer(open_end));
}

TEST(SdpOffer, LengthBoundsAndPrefix) {
  // 16,384 bytes are read line by line: one over-long line fails there,
  // lines within the limit pass; one byte more is refused at once.
  const std::string base = sdp_of(kSdpFull);
  std::string at_max = base + "a=x:" + std::string(kSdpOfferMaxBytes - base.size() - 4, 'y');
  ASSERT_EQ(at_max.size(), kSdpOfferMaxBytes);
  EXPECT_FALSE(validate_sdp_offer(at_max));  // its last line is longer than 1,024 bytes
  std::string filled = base;
  while (filled.size() + 1002 <= kSdpOfferMaxBytes) filled += "a=" + std::string(998, 'z') + "\r\n";
  filled += "a=" + std::string(kSdpOfferMaxBytes - filled.size() - 2, 'z');
  ASSERT_EQ(filled.size(), kSdpOfferMaxBytes);
  EXPECT_TRUE(validate_sdp_offer(filled));
  EXPECT_FALSE(validate_sdp_offer(filled + "z"));

  // The smallest offer of the right shape is 63 bytes; the lower bound
  // refuses shorter texts before any line is read.
  const std::string smallest = sdp_of({"v=0", "o=", "s=", "t=", "m=audio 9 UDP/TLS/RTP/SAVPF 0"}) + "a=setup:actpass";
  ASSERT_EQ(smallest.size(), 63u);
  EXPECT_TRUE(validate_sdp_offer(smallest));
  EXPECT_FALSE(validate_sdp_offer(smallest.substr(0, 49)));

  EXPECT_FALSE(validate_sdp_offer("v=0\n" + sdp_of(kSdpFull).substr(5)));
  EXPECT_FALSE(validate_sdp_offer("v=1\r\n" + sdp_of(kSdpFull).substr(5)));
  EXPECT_FALSE(validate_sdp_offer(sdp_of(kSdpFull) + "\r\n"));  // an empty last line
}

struct SdpCase {
  const char* name;
  std::vector<std::string> lines;
};

TEST(SdpOffer, RefusesOffersOfAnotherShape) {
  const std::vector<SdpCase> cases = {
      {"setup active", sdp_with(kSdpFull, "a=setup:actpass", "a=setup:active")},
      {"setup passive", sdp_with(kSdpFull, "a=setup:actpass", "a=setup:passive")},
      {"second setup in a section", sdp_join({kSdpSession, kSdpAudio, {"a=setup:actpass"}, kSdpData})},
      {"setup before any section", sdp_join({kSdpSession, {"a=setup:actpass"}, kSdpAudio})},
      {"no payload type", sdp_with(kSdpFull, "m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "m=audio 9 UDP/TLS/RTP/SAVPF ")},
      {"doubled space", sdp_with(kSdpFull, "m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "m=audio 9 UDP/TLS/RTP/SAVPF 111  0")},
      {"trailing space", sdp_with(kSdpFull, "m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "m=audio 9 UDP/TLS/RTP/SAVPF 111 ")},
      {"type not a number", sdp_with(kSdpFull, "m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "m=audio 9 UDP/TLS/RTP/SAVPF 111 x")},
      {"video section", sdp_with(kSdpFull, "m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "m=video 9 UDP/TLS/RTP/SAVPF 96 97")},
      {"short media line", sdp_with(kSdpFull, "m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "m=audio 9")},
      {"two audio sections", sdp_join({kSdpSession, kSdpAudio, kSdpAudio})},
      {"application first", sdp_join({kSdpSession, kSdpData, kSdpAudio})},
      {"two application sections", sdp_join({kSdpSession, kSdpAudio, kSdpData, sdp_without(kSdpData, "a=sctp-port:5000")})},
      {"audio without setup before data", sdp_join({kSdpSession, sdp_without(kSdpAudio, "a=setup:actpass"), kSdpData})},
      {"data channel without setup", sdp_join({kSdpSession, kSdpAudio, sdp_without(kSdpData, "a=setup:actpass")})},
      {"no setup at all", sdp_join({kSdpSession, sdp_without(kSdpAudio, "a=setup:actpass")})},
      {"no sctp port", sdp_join({kSdpSession, kSdpAudio, sdp_without(kSdpData, "a=sctp-port:5000")})},
      {"sctp port 0", sdp_with(kSdpFull, "a=sctp-port:5000", "a=sctp-port:0")},
      {"sctp port 65536", sdp_with(kSdpFull, "a=sctp-port:5000", "a=sctp-port:65536")},
      {"sctp port plus", sdp_with(kSdpFull, "a=sctp-port:5000", "a=sctp-port:+5000")},
      {"sctp port empty", sdp_with(kSdpFull, "a=sctp-port:5000", "a=sctp-port:")},
      {"sctp port twice", sdp_join({kSdpSession, kSdpAudio, kSdpData, {"a=sctp-port:5001"}})},
      {"sctp port in audio", sdp_join({kSdpSession, kSdpAudio, {"a=sctp-port:5000"}})},
      {"max size in audio", sdp_join({kSdpSession, kSdpAudio, {"a=max-message-size:1"}})},
      {"max size 0", sdp_with(kSdpFull, "a=max-message-size:262144", "a=max-message-size:0")},
      {"max size past 64 bits", sdp_with(kSdpFull, "a=max-message-size:262144", "a=max-message-size:18446744073709551616")},
      {"max size twice", sdp_join({kSdpSession, kSdpAudio, kSdpData, {"a=max-message-size:5"}})},
      {"legacy sctpmap", sdp_join({kSdpSession, kSdpAudio, kSdpData, {"a=sctpmap:5000 webrtc-datachannel 1024"}})},
      {"no origin line", sdp_without(kSdpFull, "o=- 4611731400430051336 2 IN IP4 127.0.0.1")},
      {"no session name", sdp_without(kSdpFull, "s=-")},
      {"no timing", sdp_without(kSdpFull, "t=0 0")},
      {"no audio", sdp_join({kSdpSession, {"a=x:" + std::string(40, 'x')}})},
      {"control byte", sdp_with(kSdpFull, "a=mid:0", "a=mid:\t0")},
      {"delete byte", sdp_with(kSdpFull, "a=mid:0", "a=mid:\x7f")},
      {"empty line inside", sdp_with(kSdpFull, "a=mid:0", "")},
      {"line of 1,025 bytes", sdp_with(kSdpFull, "a=mid:0", "a=" + std::string(1023, 'x'))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(validate_sdp_offer(sdp_of(c.lines))) << c.name;
  }
}

TEST(SdpOffer, AcceptsWhatTheRulesLeaveOpen) {
  const std::vector<SdpCase> cases = {
      {"sctp port 65535", sdp_with(kSdpFull, "a=sctp-port:5000", "a=sctp-port:65535")},
      {"sctp port with zeros", sdp_with(kSdpFull, "a=sctp-port:5000", "a=sctp-port:0005000")},
      {"max size 2^64-1", sdp_with(kSdpFull, "a=max-message-size:262144", "a=max-message-size:18446744073709551615")},
      {"no max size", sdp_without(kSdpFull, "a=max-message-size:262144")},
      {"one payload type", sdp_with(kSdpFull, "m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "m=audio 9 UDP/TLS/RTP/SAVPF 111")},
      {"bytes above 0x7f", sdp_with(kSdpFull, "s=-", "s=caf\xc3\xa9")},
      {"one-byte line", sdp_with(kSdpFull, "a=mid:0", "x")},
      {"line of 1,024 bytes", sdp_with(kSdpFull, "a=mid:0", "a=" + std::string(1022, 'x'))},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(validate_sdp_offer(sdp_of(c.lines))) << c.name;
  }
}

}  // namespace
}  // namespace ombrel::voice
