#include "voice/direct/direct_credential.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"

#include "support/async.hpp"
#include "voice/direct/direct_call_handle.hpp"

namespace ombrel::voice {
namespace {

struct TicketCall {
  core::ManualClock clock;
  std::shared_ptr<DirectVoiceCall> call;
  std::shared_ptr<DirectCallHandle> handle;

  explicit TicketCall(VoiceProvider provider = VoiceProvider::xai)
      : call(new_direct_voice_call(provider, "Ara", "base", "start",
                                   VoiceCredential{"first", 1700000100, "wss://voice.test/"}, clock)),
        handle(std::make_shared<DirectCallHandle>(call, clock)) {}

  std::expected<VoiceCredential, std::uint16_t> issue(std::string_view id = "Call-ID") {
    return issue_voice_transport_ticket(*handle, id, clock);
  }
};

TEST(DirectCredential, PrefetchedCredentialIsGivenOnce) {
  TicketCall c(VoiceProvider::gemini);
  EXPECT_EQ(take_prefetched_voice_credential(*c.call), (VoiceCredential{"first", 1700000100, "wss://voice.test/"}));
  EXPECT_EQ(take_prefetched_voice_credential(*c.call), std::nullopt);
  EXPECT_EQ(c.call->credential_requests, 0u) << "taking it is no mint";
}

TEST(DirectCredential, TicketIsFreshForThirtySecondsAndNamesThePathAsGiven) {
  TicketCall c;
  auto first = c.issue();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(core::is_uuid_text(first->credential));
  EXPECT_EQ(first->credential.size(), 36u);
  EXPECT_EQ(first->credential, core::ascii_lower(first->credential));
  EXPECT_EQ(first->url, "/api/collection/voice/sessions/Call-ID/transport");
  EXPECT_EQ(first->expires_at, 1'700'000'000 + 30);
  EXPECT_EQ(c.call->transport_ticket, first->credential);
  EXPECT_EQ(c.call->transport_ticket_expires_at, c.clock.mono_now() + std::chrono::seconds(30));
  EXPECT_EQ(c.call->credential_requests, 0u) << "the first ticket is free";

  auto second = c.issue();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->credential, first->credential);
  EXPECT_EQ(c.call->transport_ticket, second->credential) << "a new ticket replaces the earlier one";
  EXPECT_EQ(c.call->credential_requests, 1u);
  EXPECT_EQ(c.call->transport_tickets_issued, 2u);
}

TEST(DirectCredential, TicketRefusals) {
  struct Case {
    const char* name;
    VoiceProvider provider;
    std::function<void(TicketCall&)> spoil;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"gemini call", VoiceProvider::gemini, [](TicketCall&) {}, 404},
      {"silent 60 s", VoiceProvider::xai, [](TicketCall& c) { c.clock.advance(std::chrono::seconds(60)); }, 404},
      {"closed", VoiceProvider::xai, [](TicketCall& c) { test::run_sync(c.handle->close()); }, 404},
      {"transport connected", VoiceProvider::xai, [](TicketCall& c) { c.call->transport_claimed = true; }, 409},
  };
  for (const Case& k : cases) {
    TicketCall c(k.provider);
    k.spoil(c);
    auto issued = c.issue();
    ASSERT_FALSE(issued.has_value()) << k.name;
    EXPECT_EQ(issued.error(), k.status) << k.name;
    EXPECT_FALSE(c.call->transport_ticket.has_value()) << k.name;
  }
}

TEST(DirectCredential, ThirtyCountedMintsThenTooMany) {
  TicketCall c;
  ASSERT_TRUE(c.issue().has_value());
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(c.issue().has_value()) << i;
  const std::string last = *c.call->transport_ticket;
  for (int i = 0; i < 2; ++i) {
    auto refused = c.issue();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), 429);
  }
  EXPECT_EQ(c.call->transport_ticket, last) << "a refused issue keeps the ticket";
  EXPECT_EQ(c.call->credential_requests, 32u) << "refused requests count too";
}

TEST(DirectCredential, CloseEndsTheCallAndDropsWhatItHolds) {
  TicketCall c;
  ASSERT_TRUE(c.issue().has_value());
  auto watcher = c.call->subscribe_stop();
  test::run_sync(c.handle->close());
  EXPECT_TRUE(c.call->stopped);
  EXPECT_TRUE(watcher.value());
  EXPECT_FALSE(c.call->transport_ticket.has_value());
  EXPECT_FALSE(c.call->credential.has_value());
  EXPECT_FALSE(c.handle->is_active());
}

TEST(DirectCredential, LastSeenInTheFutureCountsAsActive) {
  TicketCall c;
  {
    std::lock_guard lock(c.call->activity_mutex);
    c.call->last_activity = c.clock.mono_now() + std::chrono::hours(1);
  }
  c.clock.advance(std::chrono::minutes(30));
  EXPECT_TRUE(c.handle->is_active());
}

TEST(DirectCredential, SilenceLimitFollowsTheDurationScale) {
  const auto silence = VoiceBrokerTimings::scaled(0.01).direct_call_silence;
  EXPECT_EQ(silence, std::chrono::milliseconds(600));
  EXPECT_EQ(VoiceBrokerTimings::scaled(1).direct_call_silence, std::chrono::seconds(60));
  core::ManualClock clock;
  auto call = new_direct_voice_call(VoiceProvider::xai, "Ara", "base", "start", std::nullopt, clock);
  DirectCallHandle handle(call, clock, silence);
  clock.advance(std::chrono::milliseconds(599));
  EXPECT_TRUE(handle.is_active());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(handle.is_active());
}

}  // namespace
}  // namespace ombrel::voice
