#include "calls/direct/direct_start.hpp"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/runtime/blocking.hpp"
#include "support/fake_tovrin.hpp"
#include "support/fake_voice_call_handle.hpp"
#include "support/layout.hpp"
#include "support/wait.hpp"
#include "voice/direct/direct_call_handle.hpp"
#include "voice/direct/direct_instructions.hpp"
#include "voice/quick/quick_worker.hpp"
#include "voice/voice_texts.hpp"
#include "direct_call_fixture.hpp"
#include "support/service_context.hpp"

namespace ombrel::calls {
namespace {

using Json = nlohmann::json;
using test::offer_text;
using test::phone_caller;

class DirectStartTest : public ::testing::Test, public test::DirectCallFixture {
 protected:
  // Starts `request` and drops it (its handler cancelled) once 5 s pass on
  // the test clock; `dropped` is set when it has been.
  void start_then_drop(http::Request& request, bool& dropped) {
    test::detail::spawn_detached(io, [](DirectStartTest& t, http::Request& req, bool& finished) -> boost::asio::awaitable<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto raced = co_await (start_direct_voice_session(t.room, req) || t.clock->sleep_for(std::chrono::seconds(5)));
      EXPECT_EQ(raced.index(), 1u);
      finished = true;
    }(*this, request, dropped));
  }
};

TEST_F(DirectStartTest, XaiCallIsRegisteredAndAnswered) {
  auto reply = start(offer_text());
  ASSERT_EQ(reply.status, 201) << reply.buffered_body();
  const std::string text(reply.buffered_body());
  std::vector<std::string> keys;
  for (const auto& [key, value] : nlohmann::ordered_json::parse(text).items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_rate", "config", "model", "provider", "session_id", "target", "voice"}));
  Json body = Json::parse(text);
  EXPECT_EQ(body["audio_rate"], 24000);
  EXPECT_EQ(body["model"], "grok-voice-latest");
  EXPECT_EQ(body["provider"], "xai");
  EXPECT_EQ(body["voice"], "ara");

  const std::string id = body["session_id"];
  ASSERT_EQ(test::call_table(*broker)->size(), 1u);
  auto call = test::call_table(*broker)->at(id).handle->as_direct_call();
  ASSERT_TRUE(call);
  EXPECT_EQ(body["config"], voice::grok_session_config(call->prompt, "ara"));
  EXPECT_TRUE(call->instructions.ends_with(voice::voice_language_name("en", "natural", "natural")));
  EXPECT_EQ(call->credential, (voice::ProviderCredential{"minted", 1'700'001'800, "wss://provider.test/live"}));
  EXPECT_EQ(test::call_table(*broker)->at(id).owner, voice::voice_owner_key(caller));
  auto session = test::session_table(*broker)->at(id);
  EXPECT_EQ(session->provider(), voice::VoiceProvider::xai);
  EXPECT_EQ(body["target"], voice::voice_chat_binding_json(session->binding()));
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].first, voice::VoiceProvider::xai);
  EXPECT_TRUE(resolved[0].second.is_null());
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0].first, session);
  EXPECT_EQ(workers[0].second, call->sender) << "the worker drains this call's queue";
  EXPECT_EQ(call->take_receiver(), nullptr) << "handed over once";
  EXPECT_FALSE(broker->start_pending());
  EXPECT_EQ(free_permits(), voice::kVoiceCallPermits - 1);
}

TEST_F(DirectStartTest, GeminiCallBindsItsTokenToTheSetup) {
  auto reply = start(offer_text("gemini", "gemini:Kore"));
  ASSERT_EQ(reply.status, 201) << reply.buffered_body();
  Json body = Json::parse(reply.buffered_body());
  EXPECT_TRUE(body["config"].is_null());
  EXPECT_EQ(body["model"], "gemini-3.8-live");
  EXPECT_EQ(body["voice"], "Kore");
  auto call = test::call_table(*broker)->at(body["session_id"]).handle->as_direct_call();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].first, voice::VoiceProvider::gemini);
  EXPECT_EQ(resolved[0].second, voice::gemini_live_setup_payload(call->prompt, "Kore", std::nullopt));
}

TEST_F(DirectStartTest, ProfileVoiceDecidesTheProvider) {
  add_chat("c1", "work");
  app().agents["work"].metadata = Json{{"voice", "gemini:Puck"}};
  const std::string chat_offer = [](std::string provider, std::string voice) {
    Json offer = {{"provider", provider}, {"voice", voice}, {"language", "es"},
                  {"scope", {{"kind", "chat"}, {"session_id", "c1"}, {"agent_id", "work"}}}};
    return offer.dump();
  }("xai", "xai:ara");
  auto refused = start(chat_offer);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Json::parse(refused.buffered_body())["provider"], "gemini");
  EXPECT_TRUE(resolved.empty()) << "no credential for a refused start";
  expect_nothing_left("provider changed");

  Json gemini = Json::parse(chat_offer);
  gemini["provider"] = "gemini";
  auto started = start(gemini.dump());
  ASSERT_EQ(started.status, 201) << started.buffered_body();
  EXPECT_EQ(Json::parse(started.buffered_body())["voice"], "Puck") << "the agent's voice replaces the offer's";
}

TEST_F(DirectStartTest, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(DirectStartTest&)> arrange;
    std::string body;
    std::uint16_t status;
    std::string reply;
  };
  const std::string unavailable = R"({"error":"voice unavailable","reason":"upstream_task_execution_not_prevented"})";
  const Case cases[] = {
      {"credential refused",
       [](DirectStartTest& t) { t.minted = std::unexpected(voice::ProviderFailure{502, "Gemini said no."}); },
       offer_text("gemini", "gemini:Kore"), 502, R"({"error":"Gemini said no.","reason":"provider_unavailable"})"},
      {"no credential source",
       [](DirectStartTest& t) { t.minted = std::unexpected(voice::ProviderFailure{503, "needs a key"}); },
       offer_text(), 503, R"({"error":"needs a key","reason":"provider_unavailable"})"},
      {"unknown chat",
       [](DirectStartTest&) {},
       Json{{"provider", "xai"}, {"voice", "xai:ara"}, {"language", "en"},
            {"scope", {{"kind", "chat"}, {"session_id", "nope"}, {"agent_id", "kivo"}}}}
           .dump(),
       404, ""},
      {"no store",
       [](DirectStartTest& t) {
         t.parts.store = nullptr;
         t.restart_broker();
       },
       offer_text(), 503, ""},
      {"gate closed at start-up",
       [](DirectStartTest& t) {
         (*t.env_table)["OM_GPT_LIVE_VOICE_ENABLED"] = "1";
         t.restart_broker();
       },
       offer_text(), 503, unavailable},
      {"paired phones not admitted",
       [](DirectStartTest& t) {
         (*t.env_table)["OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES"] = "0";
         t.restart_broker();
       },
       offer_text(), 503, unavailable},
  };
  for (const Case& c : cases) {
    DirectStartTest& t = *this;
    t.minted = voice::ProviderCredential{"minted", 1, "wss://x"};
    t.during_mint = nullptr;
    (*t.env_table)["OM_GPT_LIVE_VOICE_ENABLED"] = "true";
    (*t.env_table)["OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES"] = "1";
    t.restart_broker();
    c.arrange(t);
    auto reply = start(c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (!c.reply.empty()) EXPECT_EQ(reply.buffered_body(), c.reply) << c.name;
    expect_nothing_left(c.name);
  }
}

TEST_F(DirectStartTest, OneCallPerCallerUnlessTakenOver) {
  auto first = start(offer_text());
  ASSERT_EQ(first.status, 201);
  const std::string first_id = Json::parse(first.buffered_body())["session_id"];
  auto first_call = test::call_table(*broker)->at(first_id).handle->as_direct_call();

  EXPECT_EQ(start(offer_text()).status, 409);
  EXPECT_EQ(free_permits(), voice::kVoiceCallPermits - 1) << "the refused start gave its permit back";

  auto second = start(offer_text("xai", "xai:ara", true));
  ASSERT_EQ(second.status, 201);
  EXPECT_TRUE(first_call->stopped) << "the takeover ended the earlier call";
  ASSERT_EQ(test::call_table(*broker)->size(), 1u);
  EXPECT_TRUE(test::call_table(*broker)->contains(Json::parse(second.buffered_body())["session_id"]));
}

TEST_F(DirectStartTest, NoFreePermitIs429) {
  std::vector<core::SemaphorePermit> held;
  while (auto permit = broker->try_call_permit()) held.push_back(std::move(*permit));
  EXPECT_EQ(start(offer_text()).status, 429);
  EXPECT_TRUE(resolved.empty());
  held.clear();
  expect_nothing_left("after 429");
}

TEST_F(DirectStartTest, BodyRefusalsComeBeforeAnyCallIsTouched) {
  std::string exact = offer_text();
  exact.append(kDirectOfferBodyLimit - exact.size(), ' ');
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"charset parameter", "application/json; charset=utf-8", offer_text(), 415},
      {"upper case type", "Application/json", offer_text(), 415},
      {"one byte too many", "application/json", exact + " ", 413},
      {"openai", "application/json", offer_text("openai", "sol"), 400},
      {"not json", "application/json", "{", 400},
  };
  for (const Case& c : cases) {
    auto reply = start(c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_TRUE(reply.buffered_body().empty()) << c.name;
  }
  EXPECT_TRUE(resolved.empty());
  expect_nothing_left("body refusals");
  EXPECT_EQ(start(exact).status, 201) << "exactly 20,480 bytes are read";
}

TEST_F(DirectStartTest, SecondStartIsRefusedAtOnceWhileOneRuns) {
  mint_delay = std::chrono::seconds(10);
  auto first = spawn_start(offer_text());
  drive_until([&] { return clock->sleeper_count() == 2; }, "the first start waiting on its mint and its limit");
  ASSERT_TRUE(broker->start_pending());

  const records::AuthSession other = phone_caller("mobile:bb");
  auto second = start(offer_text(), "application/json", &other);
  EXPECT_EQ(second.status, 409);
  EXPECT_TRUE(second.buffered_body().empty());
  EXPECT_TRUE(broker->start_pending()) << "the refused start leaves the running one's flag up";

  clock->advance(std::chrono::seconds(10));
  drive_until([&] { return first->outcome.done; }, "the first start");
  EXPECT_EQ(first->outcome.value->status, 201);
  EXPECT_FALSE(broker->start_pending());
  mint_delay.reset();
  EXPECT_EQ(start(offer_text(), "application/json", &other).status, 201);
}

TEST_F(DirectStartTest, StartGivenUpAtItsLimitLeavesNothingBehind) {
  mint_delay = std::chrono::seconds(71);
  auto running = spawn_start(offer_text());
  drive_until([&] { return clock->sleeper_count() == 2; }, "the start waiting on its mint");
  clock->advance(std::chrono::seconds(69));
  test::poll(io);
  EXPECT_FALSE(running->outcome.done);
  clock->advance(std::chrono::seconds(1));
  drive_until([&] { return running->outcome.done; }, "the start to give up");
  ASSERT_FALSE(running->outcome.error);
  EXPECT_EQ(running->outcome.value->status, 503);
  EXPECT_EQ(running->outcome.value->buffered_body(),
            R"({"error":"voice unavailable","reason":"upstream_task_execution_not_prevented"})");
  expect_nothing_left("given up at 70 s");
  EXPECT_EQ(clock->sleeper_count(), 0u) << "the mint was abandoned too";
  EXPECT_EQ(direct_start_limit(0.01), std::chrono::milliseconds(700));
  EXPECT_EQ(direct_start_limit(1), std::chrono::seconds(70));
}

TEST_F(DirectStartTest, ClientGoneDuringTheMintLeavesNothingBehind) {
  mint_delay = std::chrono::seconds(30);
  auto r = request(offer_text());
  bool done = false;
  // The request is dropped (its handler cancelled) while the mint runs.
  start_then_drop(r, done);
  drive_until([&] { return clock->sleeper_count() == 3; }, "the start waiting on its mint");
  clock->advance(std::chrono::seconds(5));
  drive_until([&] { return done; }, "the dropped request");
  expect_nothing_left("client gone");
  EXPECT_EQ(clock->sleeper_count(), 0u);
}

// The request dropped while the registration waits for either registry
// lock: the call is undone as if it had never started.
TEST_F(DirectStartTest, ClientGoneWhileTheRegistrationWaitsLeavesNothingBehind) {
  for (const bool hold_calls : {true, false}) {
    SCOPED_TRACE(hold_calls ? "calls lock held" : "sessions lock held");
    workers.clear();
    // Taken while the credential is minted: after the start's own uses of the registry.
    std::optional<voice::LockedVoiceCalls> held_calls;
    std::optional<voice::LockedVoiceSessions> held_sessions;
    during_mint = [&] {
      if (hold_calls) {
        held_calls = broker->try_lock_calls();
      } else {
        held_sessions = broker->try_lock_sessions();
      }
    };
    auto r = request(offer_text());
    bool done = false;
    start_then_drop(r, done);
    // The queue worker starts just before the registration.
    drive_until([&] { return workers.size() == 1; }, "the start to reach its registration");
    ASSERT_TRUE(held_calls || held_sessions);
    clock->advance(std::chrono::seconds(5));
    drive_until([&] { return done; }, "the dropped request");
    held_calls.reset();
    held_sessions.reset();
    test::poll(io);
    auto [session, queue] = workers.front();
    EXPECT_FALSE(session->active());
    EXPECT_EQ(queue->try_send(voice::VoiceTranscriptItem{"user", "late"}), core::TrySend::kClosed);
    workers.clear();
    expect_nothing_left("dropped at the registration");
  }
}

// Keeps a one-thread pool busy until released (at the latest when it goes,
// declared after the pool, so the pool's shutdown never waits on it).
struct BusyPoolHold {
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
  explicit BusyPoolHold(core::BlockingPool& pool) {
    pool.submit([open = open] {
      while (!open->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
  }
  ~BusyPoolHold() { open->store(true); }
};

// The opening warms the bound agent's quick worker on the blocking pool: the
// start answers while the pool is still busy elsewhere, and the stand-in's
// scripted worker starts (and announces itself) once the pool gets to it.
TEST_F(DirectStartTest, StartWarmsTheAgentsQuickWorkerOnTheBlockingPool) {
  namespace ft = test::fake_tovrin;
  ft::set_rules(platform.home(), Json::array({{{"id", "quick"},
                                               {"surface", "interp"},
                                               {"match", {{"script", {{"contains", "OM_QUICK_FD"}}}}},
                                               {"do", {{"quick_worker", Json::object()}}}}}));
  auto worker_starts = [&] {
    std::size_t n = 0;
    for (auto& call : ft::read_calls(platform.home(), "interp", "call")) {
      if (call["details"].value("script", "").find("OM_QUICK_FD") != std::string::npos) ++n;
    }
    return n;
  };
  test::ContextThread readers;
  auto workers = std::make_shared<voice::QuickWorkers>(test::shared_layout_from_environment(), readers.executor(),
                                                       ombrel::test::service_context_on(*clock));
  core::BlockingPool pool(1);
  auto hold = std::make_unique<BusyPoolHold>(pool);
  room.opening.warm_quick_worker = voice::quick_worker_warmer(workers, pool);

  auto reply = start(offer_text());
  ASSERT_EQ(reply.status, 201) << reply.buffered_body();
  // Answered without waiting for the worker: the pool has not got to it.
  EXPECT_EQ(worker_starts(), 0u);
  hold.reset();
  EXPECT_TRUE(test::wait_until([&] { return workers->ready_worker("kivo") != nullptr; }));
  EXPECT_EQ(worker_starts(), 1u);
  workers->stop();
  ft::end_fakes(platform.home());
}

TEST(DirectOffer, ReadsObjectsAndArraysAndRefusesWhatIsNotAnOffer) {
  const std::string scope = R"({"kind":"global"})";
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {"minimal", R"({"provider":"xai","voice":"xai:ara","language":"en","scope":)" + scope + "}", true},
      {"all nine",
       R"({"provider":"gemini","voice":"gemini:Kore","language":"es","style":"concise","pace":"brisk","scope":)" + scope +
           R"(,"app_view":{"page":"chat"},"takeover":true,"location":{"lat":1.5,"lon":2}})",
       true},
      {"nulls for the optional ones",
       R"({"provider":"xai","voice":"xai:ara","language":"en","scope":)" + scope +
           R"(,"app_view":null,"location":null})",
       true},
      {"array form", R"(["xai","xai:ara","en","natural","relaxed",)" + scope + R"(,null,false,null])", true},
      {"trailing white space", R"({"provider":"xai","voice":"xai:ara","language":"en","scope":)" + scope + "}\n ", true},
      {"style relaxed", R"({"provider":"xai","voice":"xai:ara","language":"en","style":"relaxed","scope":)" + scope + "}", false},
      {"pace concise", R"({"provider":"xai","voice":"xai:ara","language":"en","pace":"concise","scope":)" + scope + "}", false},
      {"language upper case", R"({"provider":"xai","voice":"xai:ara","language":"EN","scope":)" + scope + "}", false},
      {"provider openai", R"({"provider":"openai","voice":"sol","language":"en","scope":)" + scope + "}", false},
      {"unknown voice", R"({"provider":"xai","voice":"xai:Ara","language":"en","scope":)" + scope + "}", false},
      {"no scope", R"({"provider":"xai","voice":"xai:ara","language":"en"})", false},
      {"null scope", R"({"provider":"xai","voice":"xai:ara","language":"en","scope":null})", false},
      {"unknown key", R"({"provider":"xai","voice":"xai:ara","language":"en","mode":1,"scope":)" + scope + "}", false},
      {"key twice", R"({"provider":"xai","provider":"xai","voice":"xai:ara","language":"en","scope":)" + scope + "}", false},
      {"takeover as text", R"({"provider":"xai","voice":"xai:ara","language":"en","takeover":"yes","scope":)" + scope + "}", false},
      {"bad location", R"({"provider":"xai","voice":"xai:ara","language":"en","location":{"lat":1},"scope":)" + scope + "}", false},
      {"something after", R"({"provider":"xai","voice":"xai:ara","language":"en","scope":)" + scope + "} {}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_direct_offer(c.body).has_value(), c.accepted) << c.name;

  auto defaults = read_direct_offer(cases[0].body);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->style, "natural");
  EXPECT_EQ(defaults->pace, "natural");
  EXPECT_FALSE(defaults->takeover);
  auto full = read_direct_offer(cases[1].body);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->provider, voice::VoiceProvider::gemini);
  EXPECT_EQ(full->location, (voice::VoiceLocation{1.5, 2}));
  EXPECT_EQ(full->app_view->page, "chat");
  EXPECT_TRUE(full->takeover);
}

}  // namespace
}  // namespace ombrel::calls
