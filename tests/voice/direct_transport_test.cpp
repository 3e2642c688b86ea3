#include "voice/direct/direct_transport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/settings/voice_settings.hpp"
#include "support/async.hpp"
#include "voice/direct/direct_call_handle.hpp"

namespace ombrel::voice {
namespace {

using namespace std::chrono_literals;

struct ClaimableCall {
  core::ManualClock clock;
  std::shared_ptr<DirectVoiceCall> call;
  std::shared_ptr<DirectCallHandle> handle;

  explicit ClaimableCall(VoiceProvider provider = VoiceProvider::xai)
      : call(new_direct_voice_call(provider, "ara", "base", "start", std::nullopt, clock)),
        handle(std::make_shared<DirectCallHandle>(call, clock)) {
    call->transport_ticket = kTicket;
    call->transport_ticket_expires_at = clock.mono_now() + 30s;
  }

  static constexpr std::string_view kTicket = "6f1c2a9e-7d3b-4c8a-9e2f-0a1b2c3d4e5f";
};

TEST(DirectTransportClaim, RefusalsLeaveTheTicketAndTheClaimSpendsIt) {
  struct Case {
    const char* what;
    VoiceProvider provider;
    std::function<void(ClaimableCall&)> before;
    std::string token;
    std::uint16_t status;
  };
  const std::string ticket(ClaimableCall::kTicket);
  const Case cases[] = {
      {"a gemini call relays nothing", VoiceProvider::gemini, nullptr, ticket, 404},
      {"silent for 60 s", VoiceProvider::xai, [](ClaimableCall& c) { c.clock.advance(60s); }, ticket, 404},
      {"ended", VoiceProvider::xai, [](ClaimableCall& c) { test::run_sync(c.handle->close()); }, ticket, 404},
      {"already claimed", VoiceProvider::xai, [](ClaimableCall& c) { c.call->transport_claimed = true; }, ticket, 409},
      {"no ticket", VoiceProvider::xai, [](ClaimableCall& c) { c.call->transport_ticket.reset(); }, ticket, 404},
      {"expired", VoiceProvider::xai, [](ClaimableCall& c) { c.call->transport_ticket_expires_at = c.clock.mono_now(); },
       ticket, 404},
      {"another ticket", VoiceProvider::xai, nullptr, "6f1c2a9e-7d3b-4c8a-9e2f-0a1b2c3d4e5e", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClaimableCall call(c.provider);
    if (c.before) c.before(call);
    const auto ticket_before = call.call->transport_ticket;
    auto claimed = claim_direct_voice_transport(*call.handle, *call.call, c.token, call.clock);
    ASSERT_FALSE(claimed.has_value());
    EXPECT_EQ(claimed.error(), c.status);
    EXPECT_EQ(call.call->transport_ticket, ticket_before);
  }

  ClaimableCall call;
  auto claimed = claim_direct_voice_transport(*call.handle, *call.call, ClaimableCall::kTicket, call.clock);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_FALSE(call.call->transport_ticket.has_value()) << "a ticket works once";
  EXPECT_TRUE(call.call->transport_claimed);
  EXPECT_FALSE(claimed->value());
  call.call->stop_signal.set(true);
  EXPECT_TRUE(claimed->value()) << "the receiver follows the call's end signal";
  {
    TransportClaim held(call.handle);
  }
  EXPECT_FALSE(call.call->transport_claimed) << "dropping the claim gives the transport back";
}

TEST(DirectTransportSettings, ReadOnceWithOnlyTheRelayLimitScaled) {
  const std::map<std::string, std::string> env{{"HTTPS_PROXY", "http://127.0.0.1:3128"},
                                               {"no_proxy", "localhost"},
                                               {"OMBREL_TLS_CA_FILE", "/etc/test-ca.pem"}};
  core::EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  const GrokRelaySettings settings = api::read_grok_relay_settings(lookup, "https://api.x.ai", 0.5);
  EXPECT_EQ(settings.realtime_url, "wss://api.x.ai/v1/realtime?model=grok-voice-latest");
  EXPECT_EQ(settings.ca_file, "/etc/test-ca.pem");
  EXPECT_EQ(settings.proxy.https_proxy, "http://127.0.0.1:3128");
  EXPECT_EQ(settings.proxy.no_proxy, "localhost");
  EXPECT_EQ(settings.timers.relay, std::chrono::seconds(450));
  EXPECT_EQ(settings.timers.setup, std::chrono::seconds(10));
  EXPECT_EQ(settings.timers.readiness, std::chrono::seconds(10));

  EXPECT_EQ(api::read_grok_relay_settings(lookup, "http://api.x.ai", 1.0).realtime_url, "")
      << "no plain-text upstream but to a loopback stand-in";
  EXPECT_EQ(api::read_grok_relay_settings(lookup, "http://127.0.0.1:8443", 1.0).realtime_url,
            "ws://127.0.0.1:8443/v1/realtime?model=grok-voice-latest");
  EXPECT_EQ(api::read_grok_relay_settings(lookup, "https://api.x.ai", 1.0).timers.relay, std::chrono::seconds(900));
}

}  // namespace
}  // namespace ombrel::voice
