#include "voice/gpt_live/gpt_live_start.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "broker_fixture.hpp"
#include "core/text/text.hpp"
#include "store/app_store.hpp"
#include "support/fake_gpt_live_backend.hpp"
#include "support/temp_dir.hpp"
#include "voice/gpt_live/gpt_live_diagnostics.hpp"
#include "voice/lifecycle_routes.hpp"
#include "voice/voice_texts.hpp"

namespace ombrel::voice {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStartPath = "/api/collection/voice/sessions";
constexpr std::string_view kUnavailableBody =
    R"({"error":"voice unavailable","reason":"upstream_task_execution_not_prevented"})";

const std::string kStartOffer =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=setup:actpass\r\na=sctp-port:5000\r\n";

nlohmann::json start_body() {
  return {{"sdp", kStartOffer}, {"voice", "sol"}, {"language", "en"}, {"delegation", false}};
}

// Every structured event, with the line the collector would make of it.
class StartEvents : public core::EventCollector {
 public:
  void collect(const core::Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<core::Event> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The stage fields of the collected events, each checked to be kept by
  // the collector.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& event : all()) {
      EXPECT_TRUE(VoiceDiagnosticsLayer::line_for(event).has_value());
      out.push_back(*event.field("stage"));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core::Event> events_;
};

struct InFlight {
  http::Request request;
  test::detail::Outcome<http::Reply> out;
  explicit InFlight(http::Request r) : request(std::move(r)) {}
};

struct StartFixture : test::BrokerFixture {
  http::Router router;
  std::shared_ptr<test::FakeGptLiveBackend> backend;
  std::shared_ptr<StartEvents> events = std::make_shared<StartEvents>();
  std::shared_ptr<core::EventCollector> previous;
  records::AuthSession stranger = test::voice_caller("password", "someone");

  StartFixture() {
    register_voice_broker_routes(router, state);
    previous = core::set_event_collector(events);
  }
  ~StartFixture() { core::set_event_collector(previous); }

  // A new broker and routes reading the settings as they are now, as a
  // restart would.
  void restart() {
    rebuild();
    router = http::Router();
    register_voice_broker_routes(router, state);
  }

  void install_backend() {
    backend = std::make_shared<test::FakeGptLiveBackend>(clock);
    state->gpt_live().backend = backend;
  }

  http::Request make_request(const records::AuthSession& caller, std::string body,
                             std::optional<std::string> content_type = "application/json") {
    http::Request request("POST", std::string(kStartPath));
    if (content_type) request.headers.set("content-type", *content_type);
    request.body = std::move(body);
    request.insert_extension(caller);
    return request;
  }
  http::Reply post(const records::AuthSession& caller, const nlohmann::json& body) {
    auto request = make_request(caller, body.dump());
    return test::run_sync(io, router.handle(request));
  }
  std::unique_ptr<InFlight> spawn_post(const records::AuthSession& caller, const nlohmann::json& body) {
    auto flight = std::make_unique<InFlight>(make_request(caller, body.dump()));
    test::detail::spawn_detached(io, test::detail::capture(router.handle(flight->request), &flight->out));
    test::poll(io);
    return flight;
  }
  void advance(core::Clock::Duration d) {
    clock.advance(d);
    test::poll(io);
  }
};

TEST(GptLiveStart, AsBuiltRefusesAtTheBackendOrTheGate) {
  StartFixture f;
  auto reply = f.post(f.phone, start_body());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.buffered_body(),
            R"({"error":"ChatGPT voice isn't available on this computer. Choose Grok or Gemini voice in Voice )"
            R"(settings, or connect to your server.","reason":"upstream_task_execution_not_prevented"})");
  reply = f.post(f.stranger, start_body());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.buffered_body(), kUnavailableBody);
  EXPECT_EQ(f.events->stages(), (std::vector<std::string>{"backend_config", "gate"}));
  EXPECT_EQ(*f.events->all()[0].field("elapsed_bucket"), "lt_1s");
  EXPECT_FALSE(f.state->start_pending());
  EXPECT_EQ(f.state->free_call_permits(), kVoiceCallPermits);
}

TEST(GptLiveStart, AnotherGatedStartMeansConflictWithoutEvent) {
  StartFixture f;
  // Another start running.
  std::optional<VoiceStartHold> running = f.state->try_begin_start();
  ASSERT_TRUE(running);
  auto reply = f.post(f.phone, start_body());
  EXPECT_EQ(reply.status, 409);
  EXPECT_TRUE(reply.buffered_body().empty());
  EXPECT_TRUE(f.events->all().empty());
  // A caller the gate refuses is refused there, flag or not.
  EXPECT_EQ(f.post(f.stranger, start_body()).status, 503);
  EXPECT_EQ(f.events->stages(), (std::vector<std::string>{"gate"}));
  EXPECT_TRUE(f.state->start_pending());
}

TEST(GptLiveStart, RefusesRequestsAndOffersBeforeStaging) {
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    std::uint16_t status;
  };
  auto with = [](const char* key, nlohmann::json value) {
    auto body = start_body();
    body[key] = std::move(value);
    return body.dump();
  };
  auto without = [](const char* key) {
    auto body = start_body();
    body.erase(key);
    return body.dump();
  };
  const std::string valid = start_body().dump();
  const std::vector<Case> cases = {
      {"charset parameter", "application/json; charset=utf-8", valid, 415},
      {"no content type", std::nullopt, valid, 415},
      {"capitalised type", "Application/json", valid, 415},
      {"body too long", "application/json", with("pace", std::string(kVoiceOfferBodyLimit, 'x')), 413},
      {"not json", "application/json", "{", 400},
      {"undeclared key", "application/json", with("extra", 1), 400},
      {"repeated key", "application/json", valid.substr(0, valid.size() - 1) + R"(,"voice":"sol"})", 400},
      {"no delegation", "application/json", without("delegation"), 400},
      {"delegation true", "application/json", with("delegation", true), 400},
      {"sdp refused", "application/json", with("sdp", "v=0\r\n" + std::string(60, 'x')), 400},
      {"capital voice", "application/json", with("voice", "Sol"), 400},
      {"xai voice without scope", "application/json", with("voice", "xai:eve"), 400},
      {"capital language", "application/json", with("language", "EN"), 400},
      {"relaxed style", "application/json", with("style", "relaxed"), 400},
      {"bad scope", "application/json", with("scope", {{"kind", "room"}}), 400},
      {"bad location", "application/json", with("location", {{"lat", 1}}), 400},
  };
  for (const auto& c : cases) {
    StartFixture f;
    f.install_backend();
    auto request = f.make_request(f.phone, c.body, c.content_type);
    auto reply = test::run_sync(f.io, f.router.handle(request));
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_TRUE(reply.buffered_body().empty()) << c.name;
    EXPECT_EQ(f.backend->starts.load(), 0) << c.name;
    EXPECT_TRUE(f.events->all().empty()) << c.name;
    EXPECT_FALSE(f.state->start_pending()) << c.name;
  }
  // "relaxed" is a pace.
  StartFixture f;
  f.install_backend();
  auto body = start_body();
  body["pace"] = "relaxed";
  body["style"] = "concise";
  EXPECT_EQ(f.post(f.phone, body).status, 201);
}

TEST(GptLiveStart, StartsRegistersAndAnswersInKeyOrder) {
  StartFixture f;
  f.install_backend();
  auto reply = f.post(f.phone, start_body());
  ASSERT_EQ(reply.status, 201);
  const std::string body(reply.buffered_body());
  ASSERT_EQ(test::call_table(*f.state)->size(), 1u);
  const std::string id = test::call_table(*f.state)->begin()->first;
  EXPECT_EQ(body, nlohmann::json::object({{"sdp_answer", f.backend->sdp_answer}, {"session_id", id},
                                          {"target", nullptr}})
                      .dump());
  EXPECT_LT(body.find("sdp_answer"), body.find("session_id"));
  EXPECT_TRUE(core::is_uuid_text(id));
  EXPECT_EQ(id, core::ascii_lower(id));
  const auto started = f.backend->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].args.sdp, kStartOffer);
  EXPECT_EQ(started[0].args.voice, "sol");
  EXPECT_EQ(started[0].args.language, "en");
  EXPECT_EQ(started[0].args.account_status, f.backend->account);
  EXPECT_FALSE(started[0].setup.has_value());
  EXPECT_EQ(test::call_table(*f.state)->begin()->second.owner, voice_owner_key(f.phone));
  EXPECT_EQ(f.state->free_call_permits(), kVoiceCallPermits - 1);
  EXPECT_TRUE(f.events->all().empty());
  EXPECT_FALSE(f.state->start_pending());
}

TEST(GptLiveStart, OneCallPerOwnerTakeoverAndPermits) {
  StartFixture f;
  f.install_backend();
  auto existing = f.admit(f.phone);
  EXPECT_EQ(f.post(f.phone, start_body()).status, 409);
  EXPECT_EQ(existing.handle->closes.load(), 0);
  auto body = start_body();
  body["takeover"] = true;
  EXPECT_EQ(f.post(f.phone, body).status, 201);
  EXPECT_EQ(existing.handle->closes.load(), 1);
  EXPECT_TRUE(voice_call_recently_ended(*f.state, voice_owner_key(f.phone), existing.id));

  for (int i = 0; i < 3; ++i) f.admit(test::voice_caller("mobile-pairing", "mobile:" + std::to_string(i)));
  ASSERT_EQ(test::call_table(*f.state)->size(), kVoiceCallPermits);
  EXPECT_EQ(f.post(f.other_phone, start_body()).status, 429);
  EXPECT_EQ(f.state->free_call_permits(), 0u);
  EXPECT_EQ(f.backend->starts.load(), 1);
  EXPECT_TRUE(f.events->all().empty());
}

TEST(GptLiveStart, ProgressCodesNameTheFailedStage) {
  struct Case {
    std::uint8_t code;
    const char* stage;
    const char* ack;
  };
  const std::vector<Case> cases = {
      {0, "start_spawn", nullptr},          {1, "start_initialize", nullptr},
      {2, "start_account", nullptr},        {3, "start_thread", nullptr},
      {4, "start_realtime_ack", "unclassified"}, {5, "start_sdp", nullptr},
      {6, "start_account_recheck", nullptr}, {7, "start_realtime_ack", "send_failed"},
      {8, "start_realtime_ack", "upstream_error"}, {9, "start_realtime_ack", "eof"},
      {10, "start_realtime_ack", "malformed"}, {11, "start_realtime_ack", "unexpected"},
      {12, "start_realtime_ack", "ack_missing"}, {13, "start_realtime_ack", "ack_false"},
      {14, "start_realtime_ack", "timeout"}, {15, "start_spawn", nullptr},
      {255, "start_spawn", nullptr},
  };
  for (const auto& c : cases) {
    StartFixture f;
    f.install_backend();
    f.backend->fail_start = true;
    f.backend->progress_code = c.code;
    auto reply = f.post(f.phone, start_body());
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.buffered_body(), kUnavailableBody);
    auto events = f.events->all();
    ASSERT_EQ(events.size(), 1u) << int(c.code);
    EXPECT_EQ(*events[0].field("stage"), c.stage) << int(c.code);
    const std::string* ack = events[0].field("ack_category");
    EXPECT_EQ(ack ? *ack : "", c.ack ? c.ack : "") << int(c.code);
    EXPECT_TRUE(VoiceDiagnosticsLayer::line_for(events[0]).has_value()) << int(c.code);
    EXPECT_TRUE(test::call_table(*f.state)->empty());
    EXPECT_EQ(f.state->free_call_permits(), kVoiceCallPermits);
  }
}

TEST(GptLiveStart, TheBackendLimitTurnsAWaitingAckIntoTimeout) {
  struct Case {
    std::uint8_t code;
    const char* stage;
    const char* ack;
  };
  // The route's own limit is longer here, so the backend's fires first.
  for (const Case& c : {Case{4, "start_realtime_ack", "timeout"}, Case{5, "start_sdp", nullptr},
                        Case{9, "start_realtime_ack", "eof"}}) {
    StartFixture f;
    f.install_backend();
    f.state->gpt_live().timings.route_limit = 1h;
    f.backend->progress_code = c.code;
    f.backend->start_delay = 10min;
    auto flight = f.spawn_post(f.phone, start_body());
    ASSERT_FALSE(flight->out.done);
    f.advance(64s);
    ASSERT_FALSE(flight->out.done);
    f.advance(1s);
    ASSERT_TRUE(flight->out.done);
    EXPECT_EQ(flight->out.value->status, 503);
    auto events = f.events->all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("stage"), c.stage);
    EXPECT_EQ(*events[0].field("elapsed_bucket"), "ge_45s");
    const std::string* ack = events[0].field("ack_category");
    EXPECT_EQ(ack ? *ack : "", c.ack ? c.ack : "");
    EXPECT_FALSE(f.state->start_pending());
    EXPECT_EQ(f.state->free_call_permits(), kVoiceCallPermits);
  }
}

TEST(GptLiveStart, TheRouteLimitAbandonsTheStartAndClosesAnUnregisteredCall) {
  StartFixture f;
  f.install_backend();
  f.state->gpt_live().timings.route_limit = 10s;
  f.backend->start_delay = 5s;
  auto flight = f.spawn_post(f.phone, start_body());
  // The backend answers while the registry is held: the start now waits to
  // register the call it holds.
  auto held = f.state->try_lock_calls();
  ASSERT_TRUE(held.has_value());
  f.advance(5s);
  ASSERT_FALSE(flight->out.done);
  ASSERT_EQ(f.backend->started().size(), 1u);
  auto handle = f.backend->started()[0].handle;
  f.advance(5s);
  ASSERT_TRUE(flight->out.done);
  EXPECT_EQ(flight->out.value->status, 503);
  EXPECT_EQ(flight->out.value->buffered_body(), kUnavailableBody);
  test::poll(f.io);
  EXPECT_EQ(handle->closes.load(), 1);
  held.reset();
  test::poll(f.io);
  EXPECT_TRUE(test::call_table(*f.state)->empty());
  EXPECT_TRUE(f.events->all().empty());
  EXPECT_FALSE(f.state->start_pending());
  EXPECT_EQ(f.state->free_call_permits(), kVoiceCallPermits);
}

TEST(GptLiveStart, AccountStatusIsReusedForThirtySecondsAndAfterSuccessOnly) {
  StartFixture f;
  f.install_backend();
  auto body = start_body();
  body["takeover"] = true;
  ASSERT_EQ(f.post(f.phone, body).status, 201);
  f.advance(29s);
  ASSERT_EQ(f.post(f.phone, body).status, 201);
  EXPECT_EQ(f.backend->account_calls.load(), 1);
  f.advance(1s);
  ASSERT_EQ(f.post(f.phone, body).status, 201);
  EXPECT_EQ(f.backend->account_calls.load(), 2);
  // A failed start empties the cache.
  f.backend->fail_start = true;
  EXPECT_EQ(f.post(f.phone, body).status, 503);
  f.backend->fail_start = false;
  ASSERT_EQ(f.post(f.phone, body).status, 201);
  EXPECT_EQ(f.backend->account_calls.load(), 3);
}

TEST(GptLiveStart, AccountFailureAsksForSignInOnlyWithAnEmptyCodexHome) {
  test::TempDir dir;
  const auto home = dir.path() / "codex" / "home";
  struct Case {
    std::optional<std::string> codex_home;
    bool signed_in;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {home.string(), false, "ChatGPT voice isn't allowed on this computer yet."},
      {home.string(), true, "voice unavailable"},
      {std::nullopt, false, "voice unavailable"},
      {"relative/home", false, "voice unavailable"},
  };
  for (const auto& c : cases) {
    StartFixture f;
    if (c.codex_home) (*f.env)["OM_GPT_LIVE_CODEX_HOME"] = *c.codex_home;
    f.restart();
    f.install_backend();
    f.backend->account_failures = 1;
    if (c.signed_in) {
      std::filesystem::create_directories(home);
      std::ofstream(home / "auth.json") << "{}";
    }
    auto reply = f.post(f.phone, start_body());
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.buffered_body(),
              nlohmann::json::object({{"error", c.error}, {"reason", "upstream_auth_unverified"}}).dump());
    EXPECT_EQ(f.events->stages(), (std::vector<std::string>{"initial_account"}));
    if (c.signed_in) std::filesystem::remove(home / "auth.json");
  }
  struct stat info {};
  ASSERT_EQ(::stat(home.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(GptLiveStart, AccountStatusWaitsAreBounded) {
  StartFixture f;
  f.install_backend();
  f.backend->account_delay = 1h;
  auto flight = f.spawn_post(f.phone, start_body());
  f.advance(20s);
  ASSERT_TRUE(flight->out.done);
  EXPECT_EQ(flight->out.value->status, 503);
  EXPECT_EQ(f.events->stages(), (std::vector<std::string>{"initial_account"}));

  // Both permits held: the third query gives up after 3 s.
  auto first = f.state->gpt_live().account_status_permits.try_acquire(2);
  ASSERT_TRUE(first.has_value());
  f.backend->account_delay = {};
  auto waiting = f.spawn_post(f.phone, start_body());
  f.advance(2s);
  EXPECT_FALSE(waiting->out.done);
  f.advance(1s);
  ASSERT_TRUE(waiting->out.done);
  EXPECT_EQ(waiting->out.value->status, 503);
  EXPECT_EQ(f.backend->account_calls.load(), 1);
}

TEST(GptLiveStart, RecheckAfterTheBackendClosesTheCall) {
  StartFixture f;
  f.install_backend();
  f.backend->call_active = false;
  auto reply = f.post(f.phone, start_body());
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.buffered_body(), kUnavailableBody);
  ASSERT_EQ(f.backend->started().size(), 1u);
  EXPECT_EQ(f.backend->started()[0].handle->closes.load(), 1);
  EXPECT_EQ(f.events->stages(), (std::vector<std::string>{"post_start_recheck"}));
  EXPECT_TRUE(test::call_table(*f.state)->empty());
  EXPECT_EQ(f.state->free_call_permits(), kVoiceCallPermits);
}

// A scoped start opens its voice session through the chat side, injected.
struct ScopedStartFixture : StartFixture {
  std::shared_ptr<VoiceSession> opened;
  std::optional<std::string> profile_voice;
  std::vector<std::shared_ptr<VoiceQueue>> queues_run;

  ScopedStartFixture() { restart_with_store(store::make_store_handle(store::default_app_store())); }

  // A restarted broker with `store` (null: none), the backend and the chat
  // side's session opening.
  void restart_with_store(store::StoreHandle store) {
    parts.store = std::move(store);
    restart();
    install_backend();
    state->gpt_live().deps.open_session = [this](std::string call_id, records::AuthSession owner, VoiceScope scope,
                                               AppView) -> boost::asio::awaitable<
                                                           core::Result<GptLiveSessionSetup>> {
      auto init = test::voice_call_init(owner.sub, scope.session_id, scope.agent_id);
      init.id = call_id;
      init.owner = owner;
      opened = std::make_shared<VoiceSession>(std::move(init), core::real_clock());
      co_return GptLiveSessionSetup{opened, nlohmann::json::array(), "Coordinator text.", profile_voice};
    };
    state->gpt_live().deps.run_handoff_queue = [this](std::shared_ptr<VoiceSession>,
                                                    std::shared_ptr<VoiceQueue> queue) -> boost::asio::awaitable<void> {
      queues_run.push_back(std::move(queue));
      co_return;
    };
  }
  nlohmann::json scoped_body(std::string voice = "sol") {
    auto body = start_body();
    body["voice"] = std::move(voice);
    body["language"] = "es";
    body["scope"] = {{"kind", "chat"}, {"session_id", "chat-1"}, {"agent_id", "kivo"}};
    return body;
  }
};

TEST(GptLiveStart, ScopedStartHandsTheSessionToTheBackendAndRegistersIt) {
  ScopedStartFixture f;
  auto reply = f.post(f.phone, f.scoped_body());
  ASSERT_EQ(reply.status, 201);
  auto body = nlohmann::json::parse(reply.buffered_body());
  EXPECT_EQ(body["target"], voice_chat_binding_json(f.opened->binding()));
  const auto started = f.backend->started();
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(started[0].setup.has_value());
  EXPECT_EQ(started[0].setup->instructions,
            "Coordinator text." + voice_language_name("es", "natural", "natural"));
  EXPECT_EQ(started[0].args.voice, "sol");
  EXPECT_EQ(f.queues_run.size(), 1u);
  EXPECT_EQ(test::session_table(*f.state)->at(body["session_id"].get<std::string>()), f.opened);
}

// A scoped start dropped while its registration waits for the registry:
// the started call is closed and its session, whose queue worker already
// runs, reset; nothing is registered and the permit and start lock are free.
TEST(GptLiveStart, ScopedStartDroppedAtTheRegistrationLeavesNothing) {
  ScopedStartFixture f;
  f.backend->start_delay = 5s;
  http::Request request = f.make_request(f.phone, f.scoped_body().dump());
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(f.io, f.router.handle(request),
                        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  test::poll(f.io);
  ASSERT_EQ(f.backend->starts.load(), 1);
  auto held = f.state->try_lock_calls();
  ASSERT_TRUE(held);
  f.advance(5s);
  ASSERT_EQ(f.queues_run.size(), 1u);  // the worker runs; the registration waits
  cancel.emit(boost::asio::cancellation_type::terminal);
  test::poll(f.io);
  held.reset();
  test::poll(f.io);

  EXPECT_EQ(f.backend->started()[0].handle->closes.load(), 1);
  EXPECT_FALSE(f.opened->active());
  EXPECT_TRUE(test::call_table(*f.state)->empty());
  EXPECT_TRUE(test::session_table(*f.state)->empty());
  EXPECT_EQ(f.state->free_call_permits(), kVoiceCallPermits);
  EXPECT_TRUE(f.state->gpt_live().start_lock.try_lock());
}

TEST(GptLiveStart, ScopedStartRefusals) {
  {
    // The agent's own voice belongs to Grok: the session is reset.
    ScopedStartFixture f;
    f.profile_voice = "xai:eve";
    auto reply = f.post(f.phone, f.scoped_body());
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(nlohmann::json::parse(reply.buffered_body())["provider"], "xai");
    EXPECT_FALSE(f.opened->active());
    EXPECT_EQ(f.backend->starts.load(), 0);
  }
  {
    // An xAI voice passes the offer checks with a scope, then the provider check refuses it.
    ScopedStartFixture f;
    auto reply = f.post(f.phone, f.scoped_body("xai:eve"));
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(nlohmann::json::parse(reply.buffered_body())["provider"], "xai");
  }
  {
    // The agent's own GPT-Live voice replaces the offer's.
    ScopedStartFixture f;
    f.profile_voice = "juniper";
    ASSERT_EQ(f.post(f.phone, f.scoped_body("xai:eve")).status, 201);
    EXPECT_EQ(f.backend->started()[0].args.voice, "juniper");
  }
  {
    // No event queue: the call is closed, the session reset, nothing registered.
    ScopedStartFixture f;
    f.backend->call_has_queue = false;
    auto reply = f.post(f.phone, f.scoped_body());
    EXPECT_EQ(reply.status, 503);
    EXPECT_TRUE(reply.buffered_body().empty());
    EXPECT_EQ(f.backend->started()[0].handle->closes.load(), 1);
    EXPECT_FALSE(f.opened->active());
    EXPECT_TRUE(test::call_table(*f.state)->empty());
    EXPECT_TRUE(test::session_table(*f.state)->empty());
    EXPECT_TRUE(f.events->all().empty());
    EXPECT_EQ(f.state->free_call_permits(), kVoiceCallPermits);
  }
  {
    // No store to open a session with.
    ScopedStartFixture f;
    f.restart_with_store(nullptr);
    EXPECT_EQ(f.post(f.phone, f.scoped_body()).status, 503);
    EXPECT_EQ(f.backend->starts.load(), 0);
  }
}

TEST(GptLiveStart, ElapsedBuckets) {
  const std::vector<std::pair<core::Clock::Duration, std::string_view>> cases = {
      {-5s, "lt_1s"}, {999ms, "lt_1s"}, {1s, "1_5s"},     {4999ms, "1_5s"},   {5s, "5_15s"},
      {15s, "15_45s"}, {44999ms, "15_45s"}, {45s, "ge_45s"}, {1h, "ge_45s"}};
  for (const auto& [elapsed, bucket] : cases) EXPECT_EQ(voice_elapsed_bucket(elapsed), bucket);
}

}  // namespace
}  // namespace ombrel::voice
