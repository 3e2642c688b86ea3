// The account side's reading of what the owner sends over the broker
// socket, and the owner's unwrapping of a relayed voice body: the signed
// challenge, a signed response frame, and the voice envelope. The first byte
// of the input picks the reader, the rest is its text. Beyond "no crash" it
// checks that
// - every refusal carries one of the reader's fixed texts;
// - the owner's-form fast path and the record codec agree: the one-shot
//   checks and the connection's checker give the same outcome, the same
//   record and the same text;
// - what is accepted, written back by the codec, is accepted alike.
//
// A MAC cannot be guessed, so "@MAC@" in a challenge or a frame stands for
// the MAC made with the key over what the codec reads from the text (and
// the text itself is then signed as the owner would sign it).

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brokers/protocol.hpp"
#include "brokers/voice_envelope.hpp"
#include "core/time/clock.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "records/broker.hpp"

namespace {

using namespace ombrel;

constexpr std::string_view kKey = "fuzz-transport-key-0123456789abcdef";
constexpr std::string_view kRequestId = "fuzz-request";
constexpr std::uint64_t kSequence = 1;
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kMark = "@MAC@";

const std::set<std::string_view> kChallengeRefusals = {"invalid challenge JSON", "invalid or stale challenge",
                                                       "challenge base64", "invalid MAC encoding",
                                                       "frame authentication failed"};
const std::set<std::string_view> kFrameRefusals = {"invalid frame JSON", "response request/sequence mismatch",
                                                   "invalid MAC encoding", "frame authentication failed"};
const std::set<std::string_view> kEnvelopeRefusals = {
    "invalid voice envelope", "voice authentication expired or outside bounds", "invalid voice admission ticket",
    "invalid voice body", "voice body exceeds bounds", "voice authentication expiry"};

const core::Clock& fixed_clock() {
  static const core::ManualClock c{core::Clock::WallTime(std::chrono::seconds(kNow))};
  return c;
}

// `text` with every "@MAC@" replaced by `mac`.
std::string replace_mark(std::string_view text, std::string_view mac) {
  std::string out;
  for (std::size_t at = 0;;) {
    const auto found = text.find(kMark, at);
    out.append(text.substr(at, found - at));
    if (found == std::string_view::npos) return out;
    out += mac;
    at = found + kMark.size();
  }
}

template <class Record, class Sign>
std::string signed_text(std::string_view text, Sign sign) {
  if (text.find(kMark) == std::string_view::npos) return std::string(text);
  auto record = json::from_text<Record>(replace_mark(text, ""));
  return replace_mark(text, record ? sign(*record) : std::string());
}

std::string sign_challenge(const records::Challenge& c) {
  return records::sign_broker_array(kKey, records::challenge_mac_array(c));
}

std::string sign_frame(const records::Frame& f) { return records::sign_broker_tuple(kKey, records::frame_mac_tuple(f)); }

bool same_challenge(const records::Challenge& a, const records::Challenge& b) {
  return a.version == b.version && a.challenge == b.challenge && a.timestamp == b.timestamp && a.mac == b.mac;
}

bool same_frame(const records::Frame& a, const records::Frame& b) {
  return a.version == b.version && a.request_id == b.request_id && a.sequence == b.sequence && a.type == b.type &&
         a.status == b.status && a.content_type == b.content_type && a.payload_base64 == b.payload_base64 &&
         a.mac == b.mac;
}

void challenge(std::string_view input) {
  const std::string text = signed_text<records::Challenge>(input, sign_challenge);
  const auto once = brokers::check_challenge(text, kKey, fixed_clock());
  brokers::ResponseFrameChecker checker(kKey);
  const auto kept = checker.check_challenge(text, fixed_clock());
  FUZZ_CHECK(once.has_value() == kept.has_value());
  if (!once) {
    FUZZ_CHECK(kChallengeRefusals.contains(once.error().message));
    FUZZ_CHECK(kept.error().message == once.error().message);
    return;
  }
  FUZZ_CHECK(same_challenge(*once, *kept));
  const auto again = brokers::check_challenge(json::to_text(*once), kKey, fixed_clock());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same_challenge(*again, *once));
}

void response_frame(std::string_view input) {
  const std::string text = signed_text<records::Frame>(input, sign_frame);
  const auto once = brokers::check_response_frame(text, kKey, kRequestId, kSequence);
  brokers::ResponseFrameChecker checker(kKey);
  // The view first: the record check after it reuses what the view set up.
  const auto view = checker.check_view(text, kRequestId, kSequence);
  FUZZ_CHECK(once.has_value() == view.has_value());
  if (!once) {
    FUZZ_CHECK(kFrameRefusals.contains(once.error().message));
    FUZZ_CHECK(view.error().message == once.error().message);
  } else {
    FUZZ_CHECK(view->type == once->type && view->status == once->status && view->payload_base64 == once->payload_base64 &&
               view->mac == once->mac);
    FUZZ_CHECK(view->content_type.has_value() == once->content_type.has_value());
    if (view->content_type) FUZZ_CHECK(*view->content_type == *once->content_type);
  }
  const auto record = checker.check(text, kRequestId, kSequence);
  FUZZ_CHECK(record.has_value() == once.has_value());
  if (!once) {
    FUZZ_CHECK(record.error().message == once.error().message);
    return;
  }
  FUZZ_CHECK(same_frame(*record, *once));
  const auto again = brokers::check_response_frame(json::to_text(*once), kKey, kRequestId, kSequence);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same_frame(*again, *once));
}

void voice_envelope(std::string_view text, bool ticket_required) {
  const brokers::VoiceIdentityView identity{"google", "owner-sub"};
  const auto admitted = brokers::parse_voice_envelope(identity, kNow, text, ticket_required, fixed_clock());
  if (!admitted) {
    FUZZ_CHECK(kEnvelopeRefusals.contains(admitted.error().message));
    return;
  }
  FUZZ_CHECK(admitted->ticket.has_value() == ticket_required);
  if (admitted->ticket) FUZZ_CHECK(admitted->ticket->size() == brokers::kVoiceTicketLength);
  FUZZ_CHECK(admitted->body.size() <= brokers::kVoiceBodyMaxBytes);
  FUZZ_CHECK(admitted->session.sub == "owner-sub" && admitted->session.provider == "google");
  FUZZ_CHECK(admitted->session.issued_at.seconds < admitted->session.expires_at.seconds);
  const auto envelope = json::from_text<records::VoiceEnvelope>(text);
  FUZZ_CHECK(envelope.has_value());
  const auto again =
      brokers::parse_voice_envelope(identity, kNow, records::encode_voice_envelope(*envelope), ticket_required, fixed_clock());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->body == admitted->body && again->ticket == admitted->ticket);
  FUZZ_CHECK(again->session.expires_at.seconds == admitted->session.expires_at.seconds);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data, size).substr(1);
  switch (data[0] % 4) {
    case 0:
      challenge(text);
      break;
    case 1:
      response_frame(text);
      break;
    default:
      voice_envelope(text, data[0] % 4 == 3);
      break;
  }
  return 0;
}
