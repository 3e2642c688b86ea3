#pragma once

// A voice broker over the voice-call store fixture, with the room of the
// direct-call routes: a scripted credential resolver (its answer, a delay on
// the manual clock, something done while it runs) and a queue-worker starter
// that only records what it was given.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/settings/voice_settings.hpp"
#include "../voice/broker_tables.hpp"
#include "calls/direct/direct_start.hpp"
#include "support/wait.hpp"
#include "voice_calls_fixture.hpp"
#include "support/service_context.hpp"

namespace ombrel::test {

using DirectCredential = std::expected<voice::ProviderCredential, voice::ProviderFailure>;

inline records::AuthSession phone_caller(std::string sub) {
  records::AuthSession caller;
  caller.provider = "mobile-pairing";
  caller.sub = std::move(sub);
  caller.expires_at = core::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::hours(1));
  return caller;
}

inline std::string offer_text(std::string provider = "xai", std::string voice = "xai:ara", bool takeover = false) {
  nlohmann::json offer = {{"provider", provider}, {"voice", voice},      {"language", "en"},
                {"scope", {{"kind", "global"}}}, {"takeover", takeover}};
  return offer.dump();
}

class DirectCallFixture : public VoiceCallsFixture {
 public:
  DirectCallFixture() {
    parts.store = ctx.store;
    restart_broker();
    room.opening.ctx = ctx;
    room.opening.clock = clock.get();
    room.diag = &ombrel::core::process_diag_output();
    room.resolve_credential = [this](voice::VoiceProvider provider, nlohmann::json setup) { return resolve(provider, std::move(setup)); };
    room.start_queue_worker = [this](boost::asio::any_io_executor, std::shared_ptr<voice::VoiceSession> session,
                                     std::shared_ptr<voice::VoiceQueue> receiver) {
      workers.emplace_back(std::move(session), std::move(receiver));
    };
  }

  // A new broker reading the settings table as it is now, as a restart
  // would, with `parts`.
  void restart_broker() {
    broker = std::make_shared<voice::VoiceBrokerState>(voice::VoiceBrokerSettings{
        api::read_voice_settings([env = env_table](const char* name) -> std::optional<std::string> {
          auto found = env->find(name);
          if (found == env->end()) return std::nullopt;
          return found->second;
        }), voice::VoiceBrokerTimings{}, nullptr},
        ombrel::test::service_context_on(*clock), parts);
    room.broker = broker;
  }

  boost::asio::awaitable<DirectCredential> resolve(voice::VoiceProvider provider, nlohmann::json setup) {
    resolved.emplace_back(provider, std::move(setup));
    if (during_mint) during_mint();
    if (mint_delay) co_await clock->sleep_for(*mint_delay);
    co_return minted;
  }

  http::Request request(std::string body, std::string content_type = "application/json",
                        const records::AuthSession* as = nullptr) {
    http::Request r("POST", "/api/collection/voice/direct");
    r.headers.set("content-type", std::move(content_type));
    r.body = std::move(body);
    r.insert_extension(as ? *as : caller);
    return r;
  }

  http::Reply start(std::string body, std::string content_type = "application/json",
                    const records::AuthSession* as = nullptr) {
    auto r = request(std::move(body), std::move(content_type), as);
    return run(calls::start_direct_voice_session(room, r));
  }

  // A start running on `io` while the test drives the context and the clock.
  struct Running {
    http::Request request;
    test::detail::Outcome<http::Reply> outcome;
  };
  std::unique_ptr<Running> spawn_start(std::string body) {
    auto running = std::make_unique<Running>(Running{request(std::move(body)), {}});
    test::detail::spawn_detached(
        io, test::detail::capture(calls::start_direct_voice_session(room, running->request), &running->outcome));
    return running;
  }
  // Drives `io` until `condition` holds.
  template <class Condition>
  void drive_until(Condition condition, const std::string& what) {
    test::wait_or_throw(
        [&] {
          test::poll(io);
          return condition();
        },
        what);
  }

  // Permits still free, given back at once.
  std::size_t free_permits() {
    std::vector<core::SemaphorePermit> taken;
    while (auto permit = broker->try_call_permit()) taken.push_back(std::move(*permit));
    return taken.size();
  }

  void expect_nothing_left(const char* what) {
    EXPECT_TRUE(test::call_table(*broker)->empty()) << what;
    EXPECT_TRUE(test::session_table(*broker)->empty()) << what;
    EXPECT_EQ(free_permits(), voice::kVoiceCallPermits) << what;
    EXPECT_FALSE(broker->start_pending()) << what;
    EXPECT_TRUE(workers.empty()) << what;
  }

  std::shared_ptr<std::map<std::string, std::string>> env_table = std::make_shared<std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"OM_GPT_LIVE_VOICE_ENABLED", "true"},
                                         {"OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES", "1"}});
  voice::VoiceBrokerParts parts;
  std::shared_ptr<voice::VoiceBrokerState> broker;
  calls::CallsRoom room;
  records::AuthSession caller = phone_caller("mobile:aa");
  std::vector<std::pair<voice::VoiceProvider, nlohmann::json>> resolved;
  std::function<void()> during_mint;
  std::optional<core::Clock::Duration> mint_delay;
  DirectCredential minted = voice::ProviderCredential{"minted", 1'700'001'800, "wss://provider.test/live"};
  std::vector<std::pair<std::shared_ptr<voice::VoiceSession>, std::shared_ptr<voice::VoiceQueue>>> workers;
};

}  // namespace ombrel::test
