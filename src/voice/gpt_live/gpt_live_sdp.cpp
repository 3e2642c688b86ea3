#include "voice/gpt_live/gpt_live_sdp.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

namespace ombrel::voice {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kAudioPrefix = "m=audio 9 UDP/TLS/RTP/SAVPF ";
constexpr std::string_view kApplicationLine = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";
constexpr std::string_view kSctpPort = "a=sctp-port:";
constexpr std::string_view kMaxMessageSize = "a=max-message-size:";
constexpr std::string_view kSetup = "a=setup:";
constexpr std::string_view kSetupActpass = "a=setup:actpass";

struct SdpScan {
  bool origin = false;
  bool session_name = false;
  bool timing = false;
  bool audio = false;
  bool application = false;
  bool in_application = false;
  bool setup_in_section = false;
  bool setup_anywhere = false;
  bool sctp_port = false;
  bool max_message_size = false;
};

// Without an early exit, so the compiler can check many bytes at a time.
bool printable(std::string_view line) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  unsigned char bad = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    bad |= static_cast<unsigned char>((bytes[i] < 0x20) | (bytes[i] == 0x7F));
  }
  return bad == 0;
}

// Where the next CR LF pair begins, or npos.
std::size_t find_crlf(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* at = begin; at < end; ++at) {
    at = static_cast<const char*>(std::memchr(at, '\r', static_cast<std::size_t>(end - at)));
    if (at == nullptr) break;
    if (at + 1 < end && at[1] == '\n') return static_cast<std::size_t>(at - begin);
  }
  return std::string_view::npos;
}

// One or more runs of ASCII digits separated by single spaces.
bool payload_types(std::string_view rest) {
  bool in_token = false;
  for (char ch : rest) {
    if (ch >= '0' && ch <= '9') {
      in_token = true;
    } else if (ch == ' ' && in_token) {
      in_token = false;
    } else {
      return false;
    }
  }
  return in_token;
}

// ASCII digits only, leading zeros allowed, value in [1, max].
bool decimal_in_range(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return value >= 1;
}

bool media_line(SdpScan& scan, std::string_view line) {
  if (scan.audio && !scan.setup_in_section) return false;
  if (line.size() < kAudioPrefix.size()) return false;
  if (line.starts_with(kAudioPrefix) && payload_types(line.substr(kAudioPrefix.size()))) {
    if (scan.audio || scan.application) return false;
    scan.audio = true;
    scan.in_application = false;
    scan.application = false;
    scan.setup_in_section = false;
    return true;
  }
  if (line != kApplicationLine || !scan.audio || scan.application) return false;
  scan.application = true;
  scan.in_application = true;
  scan.setup_in_section = false;
  return true;
}

bool check_line(SdpScan& scan, std::string_view line) {
  if (line.empty() || line.size() > kSdpLineMaxBytes || !printable(line)) return false;
  if (line.size() == 1) return true;
  if (line.starts_with("o=")) scan.origin = true;
  if (line.starts_with("s=")) scan.session_name = true;
  if (line.starts_with("t=")) scan.timing = true;
  if (line.starts_with("m=")) return media_line(scan, line);
  if (line.starts_with(kSctpPort)) {
    if (!scan.in_application || scan.sctp_port) return false;
    if (!decimal_in_range(line.substr(kSctpPort.size()), 65535)) return false;
    scan.sctp_port = true;
    return true;
  }
  if (line.starts_with(kMaxMessageSize)) {
    if (!scan.in_application || scan.max_message_size) return false;
    if (!decimal_in_range(line.substr(kMaxMessageSize.size()), std::numeric_limits<std::uint64_t>::max())) {
      return false;
    }
    scan.max_message_size = true;
    return true;
  }
  if (line.starts_with("a=sctpmap:")) return false;
  if (line.starts_with(kSetup)) {
    if (line != kSetupActpass || !scan.audio || scan.setup_in_section) return false;
    scan.setup_in_section = true;
    scan.setup_anywhere = true;
  }
  return true;
}

}  // namespace

bool validate_sdp_offer(std::string_view sdp) {
  if (sdp.size() < kSdpOfferMinBytes || sdp.size() > kSdpOfferMaxBytes) return false;
  if (!sdp.starts_with("v=0\r\n")) return false;
  if (sdp.ends_with(kCrLf)) sdp.remove_suffix(kCrLf.size());
  SdpScan scan;
  for (;;) {
    const auto end = find_crlf(sdp);
    if (!check_line(scan, sdp.substr(0, end))) return false;
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + kCrLf.size());
  }
  return scan.origin && scan.session_name && scan.timing && scan.setup_anywhere && scan.setup_in_section &&
         scan.audio && (!scan.application || scan.sctp_port);
}

}  // namespace ombrel::voice
