// Unwrapping a relayed voice request's envelope on the owner: the window of
// the caller's authentication, the ticket by route kind, the body bounds and
// the session the request then runs as.

#include "brokers/voice_envelope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/time/clock.hpp"
#include "core/text/encoding.hpp"
#include "records/broker.hpp"

namespace ombrel::brokers {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kSigned = kNow - 10;  // the request's time stamp
constexpr std::string_view kTicket = "3f2b8c1e-7a4d-4e0f-9b6a-2c5d8e1f0a47";
const VoiceIdentityView kOwner{"google", "1234567890"};

std::string envelope(std::int64_t expires_at, std::string_view body, std::optional<std::string_view> ticket) {
  records::VoiceEnvelope e{expires_at, core::base64_encode(body), std::nullopt};
  if (ticket) e.ticket.emplace(*ticket);
  return records::encode_voice_envelope(e);
}

TEST(VoiceEnvelope, WrittenWithSortedKeysReadInAnyOrderOrAsAnArray) {
  EXPECT_EQ(envelope(kNow + 60, "hi", std::nullopt), R"({"body_base64":"aGk=","expires_at":1700000060,"ticket":null})");
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(kNow))};
  for (const std::string text : {R"({"ticket":null,"expires_at":1700000060,"body_base64":"aGk="})",
                                 R"({"expires_at":1700000060,"body_base64":"aGk="})",
                                 R"([1700000060,"aGk=",null])"}) {
    SCOPED_TRACE(text);
    auto got = parse_voice_envelope(kOwner, kSigned, text, false, clock);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, "hi");
  }
}

TEST(VoiceEnvelope, Checks) {
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(kNow))};
  const std::string at_limit(kVoiceBodyMaxBytes, 'b');
  struct Case {
    const char* name;
    std::string text;
    bool ticket_required;
    std::string expected;  // "" when admitted
    std::optional<VoiceIdentityView> identity = kOwner;
  };
  const Case cases[] = {
      {"no voice identity", envelope(kNow + 60, "", std::nullopt), false, "voice identity is unavailable",
       std::nullopt},
      {"not an envelope", "{}", false, "invalid voice envelope"},
      {"an unknown member", R"({"expires_at":1700000060,"body_base64":"","ticket":null,"x":1})", false,
       "invalid voice envelope"},
      {"a repeated member", R"({"expires_at":1700000060,"expires_at":1700000060,"body_base64":""})", false,
       "invalid voice envelope"},
      {"expires now", envelope(kNow, "", std::nullopt), false, "voice authentication expired or outside bounds"},
      {"expires 900 s after the request", envelope(kSigned + 900, "", std::nullopt), false, ""},
      {"expires 901 s after the request", envelope(kSigned + 901, "", std::nullopt), false,
       "voice authentication expired or outside bounds"},
      {"a ticket where none is required", envelope(kNow + 60, "", kTicket), false, "invalid voice admission ticket"},
      {"no ticket where one is required", envelope(kNow + 60, "", std::nullopt), true,
       "invalid voice admission ticket"},
      {"a ticket where one is required", envelope(kNow + 60, "", kTicket), true, ""},
      {"a ticket of 32 digits", envelope(kNow + 60, "", "3f2b8c1e7a4d4e0f9b6a2c5d8e1f0a47"), true,
       "invalid voice admission ticket"},
      {"a ticket of 36 characters that is no UUID", envelope(kNow + 60, "", std::string(36, 'x')), true,
       "invalid voice admission ticket"},
      {"a body with a ticket", envelope(kNow + 60, "x", kTicket), true, "voice body exceeds bounds"},
      {"a body of the largest size", envelope(kNow + 60, at_limit, std::nullopt), false, ""},
      {"a body one byte larger", envelope(kNow + 60, at_limit + "b", std::nullopt), false,
       "voice body exceeds bounds"},
      {"a body that is not Base64", R"({"expires_at":1700000060,"body_base64":"aGk","ticket":null})", false,
       "invalid voice body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_voice_envelope(c.identity, kSigned, c.text, c.ticket_required, clock);
    EXPECT_EQ(got ? "" : got.error().message, c.expected);
  }
}

TEST(VoiceEnvelope, TheAdmissionRunsAsTheVoiceIdentityUntilTheEarlierExpiry) {
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(kNow))};
  auto seconds = [](const core::DateTime& t) { return t.seconds.time_since_epoch().count(); };

  auto got = parse_voice_envelope(kOwner, kSigned, envelope(kNow + 60, "", kTicket), true, clock);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->session.sub, "1234567890");
  EXPECT_EQ(got->session.provider, "google");
  EXPECT_EQ(got->session.email, "");
  EXPECT_EQ(got->session.name, std::nullopt);
  EXPECT_EQ(got->session.picture, std::nullopt);
  EXPECT_EQ(seconds(got->session.issued_at), kNow);
  EXPECT_EQ(seconds(got->session.expires_at), kNow + 60);
  EXPECT_EQ(got->ticket, std::string(kTicket));
  EXPECT_EQ(got->body, "");

  // A request signed later than the owner's clock may carry an expiry past
  // now + 900: the admission still ends there.
  auto capped = parse_voice_envelope(kOwner, kNow + 30, envelope(kNow + 925, "{}", std::nullopt), false, clock);
  ASSERT_TRUE(capped.has_value()) << capped.error().message;
  EXPECT_EQ(seconds(capped->session.expires_at), kNow + 900);
  EXPECT_EQ(capped->body, "{}");
  EXPECT_EQ(capped->ticket, std::nullopt);

  // The bound on the request's time stamp saturates instead of wrapping.
  EXPECT_TRUE(parse_voice_envelope(kOwner, std::numeric_limits<std::int64_t>::max(),
                                   envelope(kNow + 60, "", std::nullopt), false, clock)
                  .has_value());
}

}  // namespace
}  // namespace ombrel::brokers
