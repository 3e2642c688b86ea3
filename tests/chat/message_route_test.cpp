// POST /api/messages through a real HTTP server on loopback, the turn
// carried by a scripted launcher: the reply and what is stored on success
// and on a failed launch, repeats, slash commands, the body limit, the
// actor, failed saves, and that neither the platform probe nor the launch
// runs under the store lock.

#include "chat/routes/message_route.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <sstream>

#include "chat/routes/steer_route.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "records/auth/auth_session.hpp"
#include "store/app_store.hpp"
#include "store/store_fixture.hpp"
#include "support/layout.hpp"
#include "support/fake_tovrin.hpp"
#include "support/async.hpp"
#include "support/http_client.hpp"
#include "store/store_writes.hpp"

namespace ombrel::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::at;

const test::HeaderList kJson = {{"content-type", "application/json"}};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

records::Message make_message(std::string id, std::string session_id, records::MessageRole role,
                              std::string content) {
  records::Message m;
  m.id = std::move(id);
  m.session_id = std::move(session_id);
  m.role = role;
  m.content = std::move(content);
  m.created_at = at(2'000);
  return m;
}

// What the scripted launcher saw, and what it answers.
struct LaunchScript {
  std::mutex mutex;
  std::vector<runs::ChatLaunchRequest> calls;
  std::vector<bool> store_free;  // per call: the store lock was free
  std::function<runs::ChatLaunchResult(const runs::ChatLaunchRequest&)> answer;
};

class SendMessageRoute : public ::testing::Test, public test::StoreEnv {
 protected:
  SendMessageRoute() {
    {
      auto s = test::run_sync(service->store()->write(store::StoreWriteKey{}));
      for (const auto& [id, agent] : {std::pair<std::string, std::string>{"s1", "kivo"}, {"s2", "other"}}) {
        records::Session session;
        session.id = id;
        session.name = "New chat";
        session.agent_id = agent;
        session.source = "ombrel";
        session.created_at = at(1'000);
        session.updated_at = at(1'000);
        s->sessions[id] = session;
      }
      records::AgentStatus agent;
      agent.name = "Kivo";
      agent.message_count = 10;
      s->agents["kivo"] = agent;
    }
    script->answer = [](const runs::ChatLaunchRequest&) -> runs::ChatLaunchResult {
      runs::ChatLaunchOutcome outcome;
      outcome.content = "The answer.";
      outcome.execution_details = "  \n";
      outcome.reasoning = "Thought about it.";
      return outcome;
    };
  }

  ~SendMessageRoute() override {
    if (!server) return;
    client.reset();
    server->shutdown();
    server->wait();
    runtime.stop();
    runtime.join();
  }

  void start(bool wired = true, bool scripted_probe = true) {
    FullChatTurnDeps deps;
    deps.service = service;
    deps.config = test::chat_config_from_environment();
    // The route's turns run on the real clock: their waits are real ones.
    deps.clock = &core::real_clock();
    deps.pool = &core::default_blocking_pool();
    deps.diag = &core::process_diag_output();
    if (wired) {
      deps.launcher = [script = script, store = service->store()](
                          runs::ChatLaunchRequest request) -> asio::awaitable<runs::ChatLaunchResult> {
        std::lock_guard lock(script->mutex);
        script->store_free.push_back(store->try_write(store::StoreWriteKey{}).has_value());
        script->calls.push_back(request);
        co_return script->answer(request);
      };
    }
    if (scripted_probe) deps.native_session_exists = [this](const std::string&, const std::string& id) {
      std::lock_guard lock(script->mutex);
      probes_under_free_store.push_back(service->store()->try_write(store::StoreWriteKey{}).has_value());
      return id == "20260101_000000_live";
    };
    http::Router router;
    register_send_message_route(router, std::move(deps));
    // Stands in for the authentication layer, or for the owner broker when
    // the request names a broker actor.
    router.route_layer([](http::Request& request, http::Next next) -> asio::awaitable<http::Reply> {
      if (auto broker = request.headers.get("x-test-broker")) {
        request.insert_extension(records::BrokerActor{std::string(*broker), nullptr});
      } else if (!request.headers.contains("x-test-anonymous")) {
        records::AuthSession session;
        session.sub = "operator";
        request.insert_extension(std::move(session));
      }
      co_return co_await next(request);
    });
    server = std::make_unique<http::Server>(runtime, ombrel::core::real_clock(), std::move(router));
    if (!server->listen("127.0.0.1", 0)) throw std::runtime_error("cannot listen");
    server->start();
    runtime.start();
    client = std::make_unique<test::HttpClient>("127.0.0.1", server->port(), std::chrono::seconds(60));
  }

  test::HttpResponse send(Json body, const test::HeaderList& headers = kJson) {
    return client->post("/api/messages", body.dump(), headers);
  }

  static Json body(std::string content, std::optional<std::string> client_id = std::nullopt) {
    Json b{{"session_id", "s1"}, {"content", std::move(content)}, {"agent_id", "kivo"}};
    if (client_id) b["client_message_id"] = *client_id;
    return b;
  }

  template <class F>
  void with_store(F&& f) {
    auto guard = test::run_sync(service->store()->write(store::StoreWriteKey{}));
    f(*guard);
  }

  std::size_t launches() {
    std::lock_guard lock(script->mutex);
    return script->calls.size();
  }

  std::shared_ptr<LaunchScript> script = std::make_shared<LaunchScript>();
  std::vector<bool> probes_under_free_store;
  core::Runtime runtime{2};
  std::unique_ptr<http::Server> server;
  std::unique_ptr<test::HttpClient> client;
};

TEST_F(SendMessageRoute, CompletedTurnIsStoredAndAnsweredInKeyOrder) {
  start();
  with_store([](store::AppStore& s) {
    s.messages["s1"].push_back(make_message("m0", "s1", records::MessageRole::user, "Earlier question"));
  });
  Json b = body("What next?", " c-1 ");
  b["quick_conversations"] = true;
  auto r = send(b);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(r.body.starts_with(R"({"user_message":{"id":")")) << r.body;
  EXPECT_NE(r.body.find(R"(},"agent_message":{"id":")"), std::string::npos) << r.body;
  const Json reply = Json::parse(r.body);
  EXPECT_FALSE(reply.contains("slash_command"));
  EXPECT_EQ(reply["user_message"]["content"], "What next?");
  EXPECT_EQ(reply["user_message"]["client_message_id"], " c-1 ") << "stored as sent";
  EXPECT_EQ(reply["agent_message"]["role"], "assistant");
  EXPECT_EQ(reply["agent_message"]["content"], "The answer.");
  EXPECT_TRUE(reply["agent_message"]["tool_calls"].is_null()) << "no calls are stored as none";
  EXPECT_FALSE(reply["agent_message"].contains("execution_details")) << "blank details are dropped";

  ASSERT_EQ(launches(), 1u);
  {
    std::lock_guard lock(script->mutex);
    const runs::ChatLaunchRequest& call = script->calls[0];
    EXPECT_EQ(call.turn.agent_id, "kivo");
    EXPECT_EQ(call.turn.session_id, "s1");
    EXPECT_EQ(call.turn.actor, "operator");
    EXPECT_FALSE(call.turn.run_id) << "the plain send makes no run";
    EXPECT_FALSE(call.stream);
    EXPECT_TRUE(call.quick_conversations);
    EXPECT_NE(call.content.find("Earlier question"), std::string::npos) << "the prompt carries the transcript";
    EXPECT_NE(call.content.find("What next?"), std::string::npos);
    EXPECT_TRUE(script->store_free[0]) << "no store lock is held across the launch";
  }

  auto view = test::run_sync(service->store()->read());
  const auto& messages = view->messages.at("s1");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].reasoning, "Thought about it.");
  EXPECT_EQ(view->agents.at("kivo").message_count, 12u);
  ASSERT_FALSE(view->activities.empty());
  EXPECT_EQ(view->activities.back().message, "Chat message in session s1");
  EXPECT_NE(view->sessions.at("s1").name, "New chat") << "named from the first words";
  const std::string on_disk = read_file(store_path);
  EXPECT_NE(on_disk.find("The answer."), std::string::npos);
  EXPECT_NE(on_disk.find("Chat message in session s1"), std::string::npos);
}

TEST_F(SendMessageRoute, ARelayedSendActsForItsBrokerActor) {
  start();
  auto r = send(body("hi"), {{"content-type", "application/json"}, {"x-test-broker", "broker:owner:acct"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(launches(), 1u);
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(script->calls[0].turn.actor, "broker:owner:acct");
}

TEST_F(SendMessageRoute, FailedLaunchIsStoredAsTheVisibleFailure) {
  script->answer = [](const runs::ChatLaunchRequest&) -> runs::ChatLaunchResult {
    return std::unexpected(core::Error{"Provider said \"no\"", core::ErrorCode::upstream});
  };
  start();
  testing::internal::CaptureStderr();
  auto r = send(body("Try it"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(err.find(R"([ERROR] invoke_tovrin_chat failed for agent 'kivo': ApiError { message: "Provider said \"no\"", status: 502 })"),
            std::string::npos)
      << err;
  const Json reply = Json::parse(r.body);
  EXPECT_EQ(reply["user_message"]["content"], "Try it");
  EXPECT_EQ(reply["agent_message"]["role"], "assistant");
  EXPECT_FALSE(reply["agent_message"]["content"].get<std::string>().empty());
  EXPECT_TRUE(reply["agent_message"].contains("execution_details"));

  auto view = test::run_sync(service->store()->read());
  EXPECT_EQ(view->messages.at("s1").size(), 2u);
  EXPECT_EQ(view->agents.at("kivo").message_count, 11u);
  EXPECT_EQ(view->activities.back().message, "Chat error in session s1");
  EXPECT_NE(read_file(store_path).find("Chat error in session s1"), std::string::npos);
}

TEST_F(SendMessageRoute, WithoutALauncherOnlyTheServicesOwnAnswersAreGiven) {
  start(/*wired=*/false);
  auto r = send(body("Hello"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"Chat turns are unavailable: no chat launcher is configured"})");
  {
    auto view = test::run_sync(service->store()->read());
    EXPECT_FALSE(view->messages.contains("s1")) << "nothing stored for a turn that cannot run";
    EXPECT_EQ(view->agents.at("kivo").message_count, 10u);
  }
  r = send(body("/title Still works"));
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(SendMessageRoute, RepeatsAreAnsweredFromTheStoreUnlessUnanswered) {
  start();
  with_store([](store::AppStore& s) {
    auto user = make_message("u1", "s1", records::MessageRole::user, "Asked once");
    user.client_message_id = "id";
    auto voice = make_message("v1", "s1", records::MessageRole::assistant, "spoken");
    voice.provider = "xai-grok-voice";
    auto answer = make_message("a1", "s1", records::MessageRole::assistant, "Answered once");
    s.messages["s1"] = {user, voice, answer};
    auto lonely = make_message("u2", "s1", records::MessageRole::user, "Never answered");
    lonely.client_message_id = "other";
    s.messages["s1"].push_back(lonely);
  });

  auto r = send(body("Asked once", " id "));
  ASSERT_EQ(r.status, 200) << r.body;
  Json reply = Json::parse(r.body);
  EXPECT_EQ(reply["user_message"]["id"], "u1");
  EXPECT_EQ(reply["agent_message"]["id"], "a1") << "a voice reply is not the send's reply";
  EXPECT_EQ(launches(), 0u);
  EXPECT_FALSE(fs::exists(store_path)) << "nothing stored";

  r = send(body("Never answered", "other"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(launches(), 1u) << "an unanswered earlier send runs again";
  auto view = test::run_sync(service->store()->read());
  EXPECT_EQ(view->messages.at("s1").size(), 6u);
}

TEST_F(SendMessageRoute, SlashCommandAnsweredByTheServiceRunsNoAgent) {
  start();
  auto r = send(body("/title Trip plans"));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = Json::parse(r.body);
  ASSERT_TRUE(reply.contains("slash_command"));
  EXPECT_EQ(reply["slash_command"]["command"], "title");
  EXPECT_EQ(reply["slash_command"]["scope"], "native");
  EXPECT_EQ(r.body.find("\"slash_command\""), r.body.rfind("\"slash_command\""));
  EXPECT_GT(r.body.find("\"slash_command\":{"), r.body.find("\"agent_message\""));
  EXPECT_EQ(launches(), 0u);

  r = send(body("/title"));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(launches(), 0u);
}

TEST_F(SendMessageRoute, InlineImageDataIsReplacedOnlyWithAttachments) {
  start();
  const std::string inline_image = "See ![x](data:image/png;base64,iVBORw0KGgo=) please";
  auto r = send(body(inline_image));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["user_message"]["content"], inline_image);

  Json b = body(inline_image);
  b["attachments"] = Json::array(
      {Json{{"id", "a1"}, {"filename", "x.png"}, {"content_type", "image/png"},
            {"data_url", "data:image/png;base64,iVBORw0KGgo="}}});
  r = send(b);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = Json::parse(r.body);
  EXPECT_EQ(reply["user_message"]["content"].get<std::string>().find("base64"), std::string::npos);
  EXPECT_EQ(reply["user_message"]["attachments"][0]["id"], "a1");
  {
    std::lock_guard lock(script->mutex);
    ASSERT_EQ(script->calls.size(), 2u);
    ASSERT_TRUE(script->calls[1].attachments);
    EXPECT_EQ(script->calls[1].attachments->size(), 1u);
  }
  auto view = test::run_sync(service->store()->read());
  const auto& stored = view->messages.at("s1");
  ASSERT_EQ(stored.size(), 4u);
  ASSERT_TRUE(stored[2].attachments);
  EXPECT_TRUE((*stored[2].attachments)[0].stored_path) << "the saved file is known to the live store";
}

TEST_F(SendMessageRoute, EntryRefusals) {
  start();
  struct Case {
    std::string body;
    test::HeaderList headers;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {body("hi").dump(), {{"content-type", "application/json"}, {"x-test-anonymous", "1"}}, 401,
       "authenticated actor required"},
      {R"(["s1","hi"])", kJson, 400, "struct SendMessagePayload with 6 elements"},
      {body("hi").dump(), {{"content-type", "text/plain"}}, 400, "Invalid chat message payload: Expected request"},
      {Json{{"session_id", "s2"}, {"content", "hi"}, {"agent_id", "kivo"}}.dump(), kJson, 409,
       "Session s2 belongs to agent other, not kivo"},
      {Json{{"session_id", "nope"}, {"content", "hi"}, {"agent_id", "kivo"}}.dump(), kJson, 404,
       "Session not found: nope"},
      {Json{{"session_id", "s1"}, {"content", "hi"}, {"agent_id", "-kivo"}}.dump(), kJson, 400,
       "Invalid agent profile identifier"},
  };
  for (const auto& c : cases) {
    auto r = client->post("/api/messages", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
  }
  EXPECT_EQ(launches(), 0u);
  EXPECT_FALSE(fs::exists(store_path));
}

TEST_F(SendMessageRoute, NativeSessionIsImportedAndKeptAfterARefusal) {
  test::fake_tovrin::build_home(dir.path() / "home", Json{{"root", {{"transcripts", Json::array({{{"id", "t1"}}})}}}});
  start();
  auto r = send(Json{{"session_id", "native:default:t1"}, {"content", "hi"}, {"agent_id", "other"}});
  EXPECT_EQ(r.status, 409) << r.body;
  std::string imported;
  {
    auto view = test::run_sync(service->store()->read());
    for (const auto& [id, session] : view->sessions) {
      if (session.tovrin_session_id == "t1") imported = id;
    }
  }
  ASSERT_FALSE(imported.empty()) << "the import stays after the refusal";
  EXPECT_NE(read_file(store_path).find(imported), std::string::npos);
  EXPECT_EQ(launches(), 0u);

  r = send(Json{{"session_id", "native:default:t1"}, {"content", "hi"}, {"agent_id", "kivo"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["user_message"]["session_id"], imported) << "the stored session's id, not the reference";
  std::lock_guard lock(script->mutex);
  ASSERT_EQ(script->calls.size(), 1u);
  EXPECT_EQ(script->calls[0].turn.session_id, imported);
}

TEST_F(SendMessageRoute, BodyOverTheRouteLimitGetsTheChatReply) {
  start();
  std::string big = R"({"session_id":"s1","agent_id":"kivo","content":")";
  big.append(kChatMessageRouteBodyLimit + 1 - big.size() - 2, 'a');
  big += "\"}";
  ASSERT_EQ(big.size(), kChatMessageRouteBodyLimit + 1);
  auto r = client->post("/api/messages", big, kJson);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body,
            R"({"error":"Chat message is too large. Ombrel supports up to 5 attachments, each up to 8 MB, with a total request limit of 60 MB."})");
  EXPECT_EQ(launches(), 0u);
}

TEST_F(SendMessageRoute, FailedSavesEndTheTurnWith500) {
  start();
  // A file where the data folder should be: the user message cannot be
  // saved, so no agent runs.
  fs::create_directories(fs::path(data).parent_path());
  std::ofstream(data) << "x";
  auto r = send(body("First"));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(launches(), 0u);
  {
    auto view = test::run_sync(service->store()->read());
    EXPECT_EQ(view->messages.at("s1").size(), 1u) << "kept in memory";
  }

  // The reply cannot be saved once the turn ran.
  fs::remove(data);
  script->answer = [dir = data](const runs::ChatLaunchRequest&) -> runs::ChatLaunchResult {
    fs::remove_all(dir);
    std::ofstream(dir) << "x";
    runs::ChatLaunchOutcome outcome;
    outcome.content = "Done.";
    return outcome;
  };
  r = send(body("Second"));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(launches(), 1u);
}

TEST_F(SendMessageRoute, NativeBindingIsProbedOutsideTheLockAndAStaleOneCleared) {
  start();
  with_store([](store::AppStore& s) { s.sessions.at("s1").tovrin_session_id = "20260101_000000_gone"; });
  auto r = send(body("Resume?"));
  ASSERT_EQ(r.status, 200) << r.body;
  {
    std::lock_guard lock(script->mutex);
    ASSERT_EQ(script->calls.size(), 1u);
    EXPECT_FALSE(script->calls[0].resume_session_id) << "a vanished native session is not resumed";
    ASSERT_FALSE(probes_under_free_store.empty());
    for (bool free : probes_under_free_store) EXPECT_TRUE(free) << "the platform is probed with no store lock held";
  }
  {
    auto view = test::run_sync(service->store()->read());
    EXPECT_FALSE(view->sessions.at("s1").tovrin_session_id);
  }

  with_store([](store::AppStore& s) { s.sessions.at("s1").tovrin_session_id = "20260101_000000_live"; });
  r = send(body("Resume now"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::lock_guard lock(script->mutex);
  ASSERT_EQ(script->calls.size(), 2u);
  EXPECT_EQ(script->calls[1].resume_session_id, "20260101_000000_live");
}

TEST_F(SendMessageRoute, LockedPlatformDatabaseNeverHoldsTheStore) {
  // The chat's native session is known to the agent's state.db only, and
  // the platform holds that database locked past the reader's 5 s wait.
  const auto home = test::fake_tovrin::build_home(
      dir.path() / "home", Json{{"root", {{"state_db", {{"preset", "full"}, {"sessions", Json::array({{{"id", "db-session"}}})}}}}}});
  with_store([](store::AppStore& s) { s.sessions.at("s1").tovrin_session_id = "db-session"; });
  // Held until the reply is in, however slowly the machine gets there.
  auto lock = test::fake_tovrin::lock_db(home.tovrin_home / "state.db", std::chrono::seconds(120));
  start(/*wired=*/true, /*scripted_probe=*/false);

  auto sent = std::async(std::launch::async, [this] { return send(body("While locked")); });
  ASSERT_EQ(sent.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // A store held across the reader's 5 s wait would keep this write waiting
  // until the reply is nearly ready.
  with_store([](store::AppStore& s) { s.sessions.at("s2").name = "renamed meanwhile"; });
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    std::lock_guard guard(script->mutex);
    EXPECT_TRUE(script->calls.empty()) << "the write went through while the reader still waited";
  }

  // A database that stayed locked reads as "no such session": the turn
  // starts fresh.
  const auto r = sent.get();
  lock.stop();
  ASSERT_EQ(r.status, 200) << r.body;
  std::lock_guard guard(script->mutex);
  ASSERT_EQ(script->calls.size(), 1u);
  EXPECT_FALSE(script->calls[0].resume_session_id);
}

}  // namespace
}  // namespace ombrel::chat
