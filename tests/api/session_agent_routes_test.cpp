// The session routes that act through the platform or the agent, through a
// real HTTP server on loopback: DELETE /api/sessions/:session_id against the
// stand-in's platform (its SessionDB scripted per case, its interpreter's
// call log read for what the child was given), and the naming and summary
// routes with a scripted agent turn.

#include "sessions/maintenance/session_deletion.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/files/fs.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "sessions/discovery/discovery_engine.hpp"
#include "sessions/session_fixture.hpp"
#include "sessions/session_routes.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_file_system.hpp"

namespace ombrel::sessions {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::fake_tovrin::FakeTovrin;
using namespace std::chrono_literals;

Json platform_spec() {
  Json root_db{{"preset", "full"},
               {"sessions", Json::array({{{"id", "s1"}}, {{"id", "s2"}}})},
               {"messages", Json::array({{{"session_id", "s1"}, {"role", "user"}, {"content", "hi"}}})}};
  Json work_db{{"preset", "full"}, {"sessions", Json::array({{{"id", "w1"}}})}};
  return Json{{"root", {{"state_db", root_db}}},
              {"profiles",
               {{"work", {{"state_db", work_db}, {"transcripts", Json::array({{{"id", "t-only"}}})}}},
                {"legacy", {{"state_db", {{"preset", "legacy_session_id_only"}, {"sessions", Json::array({{{"session_id", "x"}}})}}}}}}}};
}

class SessionDeletion : public ::testing::Test, public test::SessionsFixture {
 protected:
  // Generous by default: the platform's interpreter may start slowly on a
  // busy machine.
  explicit SessionDeletion(std::chrono::seconds delete_deadline = 30s) : platform(platform_spec()) {
    for (const auto& [name, value] : platform.env()) env.set(name, value);
    env.set("AUTH_PASSWORD", "dummy-operator-password");
    refresh_layout();
    ctx.native_delete_deadline = delete_deadline;
    ctx.launch_chat = [](runs::ChatLaunchRequest) -> asio::awaitable<runs::ChatLaunchResult> {
      runs::ChatLaunchOutcome outcome;
      outcome.content = "Title: Fix login page";
      co_return outcome;
    };
    ctx.stop_chat_turns = [this](store::AppStore&, std::string_view chat, core::DateTime) {
      stopped_chats.emplace_back(chat);
    };
    register_session_routes(router, ctx);
    server = std::make_unique<http::Server>(runtime, ombrel::core::real_clock(), http::Router(router));
    if (!server->listen("127.0.0.1", 0)) throw std::runtime_error("cannot listen");
    server->start();
    runtime.start();
    // A deletion may wait for a hung script's deadline and its stop.
    client = std::make_unique<test::HttpClient>("127.0.0.1", server->port(), std::chrono::seconds(60));
  }
  ~SessionDeletion() override {
    client.reset();
    server->shutdown();
    server->wait();
    runtime.stop();
    runtime.join();
  }

  test::HttpResponse del(std::string_view id) { return client->request("DELETE", "/api/sessions/" + std::string(id), {}, {}); }
  std::string error_of(const test::HttpResponse& r) { return Json::parse(r.body).value("error", ""); }
  const test::fake_tovrin::FakeHome& fake() const { return platform.home(); }
  fs::path root() const { return fake().tovrin_home; }
  void script(const Json& action) {
    test::fake_tovrin::set_rules(fake(), Json::array({{{"id", "r"},
                                                        {"surface", "module"},
                                                        {"match", {{"module", "tovrin_state"}, {"function", "delete_session"}}},
                                                        {"do", action}}}));
  }
  std::vector<Json> interp_calls() { return test::fake_tovrin::read_calls(fake(), "interp", "call"); }
  void put(records::Session s) { app().sessions[s.id] = std::move(s); }
  void put_messages(const std::string& key) {
    app().messages[key] = {test::make_message("m", key, records::MessageRole::user, "hello", 1)};
  }
  // Bound to native:default:s1 in every way forget_native_session_records knows.
  void bind_s1() {
    put(test::make_session("native:default:s1", "mirror", 1));
    auto bound = test::make_session("uuid-default", "bound", 1);
    bound.tovrin_session_id = "s1";  // no profile: "default"
    put(bound);
    auto other = test::make_session("uuid-work", "other profile", 1);
    other.tovrin_session_id = "s1";
    other.profile = "work";
    put(other);
    put_messages("native:default:s1");
    put_messages("uuid-default");
  }

  // The chats whose turns the deletions stopped, in order (the server's
  // thread writes it before it answers).
  std::vector<std::string> stopped_chats;
  FakeTovrin platform;
  test::ScopedEnv env;
  http::Router router;
  core::Runtime runtime{1};
  std::unique_ptr<http::Server> server;
  std::unique_ptr<test::HttpClient> client;
};

TEST(SessionDeletionScript, IsTheFixedProgram) {
  EXPECT_EQ(kNativeSessionDeleteScript.size(), 222u);
  EXPECT_TRUE(kNativeSessionDeleteScript.starts_with("from pathlib import Path\nimport sys\n"));
  EXPECT_TRUE(kNativeSessionDeleteScript.ends_with("finally:\n    db.close()"));
  EXPECT_EQ(native_sessions_dir("/h", "default"), "/h/.tovrin/sessions");
  EXPECT_EQ(native_sessions_dir("/h", "work"), "/h/.tovrin/profiles/work/sessions");
}

TEST_F(SessionDeletion, ScriptExitZeroForgetsEveryBoundSession) {
  bind_s1();
  auto r = del("native:default:s1");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(app().sessions.contains("native:default:s1"));
  EXPECT_FALSE(app().sessions.contains("uuid-default")) << "profile-less sessions belong to default";
  EXPECT_TRUE(app().sessions.contains("uuid-work")) << "same native id, other profile";
  EXPECT_FALSE(app().messages.contains("native:default:s1"));
  EXPECT_FALSE(app().messages.contains("uuid-default"));
  EXPECT_EQ(*saves, 1);
  std::sort(stopped_chats.begin(), stopped_chats.end());
  EXPECT_EQ(stopped_chats, (std::vector<std::string>{"native:default:s1", "uuid-default"}))
      << "every chat the deletion removed has its turns stopped";

  // What the child was given.
  auto calls = interp_calls();
  ASSERT_EQ(calls.size(), 1u);
  const Json& call = calls[0];
  const std::string python = (fake().install / "venv/bin/python").string();
  EXPECT_EQ(call["argv"], Json::array({python, "-c", std::string(kNativeSessionDeleteScript),
                                       (root() / "state.db").string(), "s1", (root() / "sessions").string()}));
  EXPECT_EQ(call["env"]["PYTHONPATH"], fake().install.string());
  EXPECT_FALSE(call["env"].contains("AUTH_PASSWORD")) << "the service's secrets stay with it";
  EXPECT_NE(call["pgid"], getpgrp()) << "a process group of its own";
  EXPECT_EQ(call["stdin"]["kind"], "char") << "the null device";

  auto deleted = test::fake_tovrin::module_calls(fake(), "tovrin_state", "delete_session");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["args"], Json::array({"s1"}));

  // The profile's own sessions folder.
  ASSERT_EQ(del("native:work:w1").status, 204);
  EXPECT_EQ(interp_calls().back()["argv"][5], (root() / "profiles/work/sessions").string());
}

TEST_F(SessionDeletion, FailedScriptsLeaveTheStore) {
  struct Case {
    const char* what;
    Json action;
    int status;
    const char* error;
  } cases[] = {
      {"nothing to delete (exit 3)", {{"return", false}}, 404, "Native session no longer exists"},
      {"exception (exit 1)", {{"raise", {{"type", "RuntimeError"}, {"message", "boom"}}}}, 500, "Tovrin session deletion failed"},
      {"killed", {{"signal", "SIGKILL"}}, 500, "Tovrin session deletion failed"},
  };
  put(test::make_session("native:default:s2", "mirror", 1));
  for (const auto& c : cases) {
    script(c.action);
    auto r = del("native:default:s2");
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(error_of(r), c.error) << c.what;
    EXPECT_TRUE(app().sessions.contains("native:default:s2")) << c.what;
  }
  EXPECT_EQ(*saves, 0);
}

// The deadline is long enough for the script to start and log its call
// before it is stopped.
class SessionDeletionDeadline : public SessionDeletion {
 protected:
  SessionDeletionDeadline() : SessionDeletion(5s) {}
};

TEST_F(SessionDeletionDeadline, AHungScriptIsStoppedAtTheDeadline) {
  script({{"hang", true}});
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  auto r = del("native:default:s2");
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "Tovrin session deletion failed");
  EXPECT_LT(took, 20s);
  EXPECT_NE(log.find("[sessions] native session deletion timed out after 5s"), std::string::npos) << log;
  auto calls = interp_calls();
  ASSERT_EQ(calls.size(), 1u);
  const pid_t group = calls[0]["pgid"].get<pid_t>();
  EXPECT_EQ(::kill(-group, 0), -1) << "the child's group is gone";
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(SessionDeletion, RuntimeAndStoreUnavailable) {
  // A locked database past the 5 s busy timeout.
  {
    auto lock = test::fake_tovrin::lock_db(root() / "state.db", 30s);
    auto r = del("native:default:s2");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(error_of(r), "Tovrin session store unavailable");
  }
  auto legacy = del("native:legacy:x");
  EXPECT_EQ(legacy.status, 503) << "a sessions table without id";
  EXPECT_EQ(error_of(legacy), "Tovrin session store unavailable");

  // An interpreter that cannot be started.
  const fs::path python = fake().install / "venv/bin/python";
  fs::permissions(python, fs::perms::owner_read | fs::perms::owner_write);
  auto refused = del("native:default:s2");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(error_of(refused), "Tovrin session runtime unavailable");
  fs::permissions(python, fs::perms::owner_all);

  // No install: a row cannot be deleted, a transcript-only session of the same profile can.
  const fs::path marker = fake().install / "tovrin_cli/models.py";
  fs::rename(marker, marker.string() + ".away");
  auto bound = test::make_session("uuid-transcript", "by path", 1);
  const fs::path transcript = fake().profiles.at("work") / "sessions/session_t-only.json";
  ASSERT_TRUE(fs::exists(transcript));
  bound.native_path = transcript.string();
  put(bound);
  put_messages("uuid-transcript");
  auto no_runtime = del("native:work:w1");
  EXPECT_EQ(no_runtime.status, 503);
  EXPECT_EQ(error_of(no_runtime), "Tovrin session runtime unavailable");
  auto by_file = del("native:work:t-only");
  EXPECT_EQ(by_file.status, 204) << by_file.body;
  EXPECT_FALSE(fs::exists(transcript));
  EXPECT_FALSE(app().sessions.contains("uuid-transcript")) << "its native_path was the removed file";
  EXPECT_FALSE(app().messages.contains("uuid-transcript"));
  EXPECT_TRUE(interp_calls().empty()) << "no script ran in any of these";
  EXPECT_EQ(test::fake_tovrin::state_db_dump(fake().profiles.at("work") / "state.db")["tables"]["sessions"].size(), 1u);
}

TEST_F(SessionDeletion, ATranscriptThatCannotBeRemoved) {
  struct NoUnlink : core::RealFileSystem {
    int unlinkat(int, const char*, int) override {
      errno = EIO;
      return -1;
    }
  } no_unlink;
  const fs::path transcript = fake().profiles.at("work") / "sessions/session_t-only.json";
  put(test::make_session("native:work:t-only", "mirror", 1));
  {
    test::ScopedFileSystem scoped(no_unlink);
    auto r = del("native:work:t-only");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(error_of(r), "Failed to delete native Tovrin session transcript");
  }
  EXPECT_TRUE(fs::exists(transcript));
  EXPECT_TRUE(app().sessions.contains("native:work:t-only"));
  EXPECT_EQ(*saves, 0);
}

TEST_F(SessionDeletion, StoredIdsAndLeftovers) {
  put(test::make_session("plain", "stored", 1));
  put_messages("plain");
  put_messages("native:default:leftover");
  service().discovery().store_cache(make_discovery_key(platform.home().home.string(), std::nullopt), {}, clock->mono_now());
  struct Case {
    const char* id;
    int status;
    std::string error;
  } cases[] = {
      {"native:", 400, "Malformed native Tovrin session id"},
      {"native:work", 400, "Malformed native Tovrin session id"},
      {"nativeX", 204, ""},
      {"nobody-knows", 204, ""},
      {"plain", 204, ""},
      {"native:default:leftover", 204, ""},
      {"native:default:nowhere", 404, "Native session not found: native:default:nowhere"},
  };
  for (const auto& c : cases) {
    auto r = del(c.id);
    EXPECT_EQ(r.status, c.status) << c.id << " " << r.body;
    if (c.status != 204) EXPECT_EQ(error_of(r), c.error) << c.id;
  }
  EXPECT_EQ(*saves, 4) << "an unknown stored id is saved like a deleted one";
  EXPECT_EQ(stopped_chats, (std::vector<std::string>{"nativeX", "nobody-knows", "plain"}));
  EXPECT_TRUE(app().sessions.empty());
  EXPECT_TRUE(app().messages.empty());
  EXPECT_FALSE(service().discovery().lookup_cache(make_discovery_key(platform.home().home.string(), std::nullopt),
                                                 true, clock->mono_now()))
      << "the discovery cache was emptied";
  EXPECT_EQ(client->request("GET", "/api/sessions/plain", {}, {}).status, 404);

  *fail = true;
  auto failed = del("again");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(error_of(failed), "disk full while saving store.json");
}

// The request goes away while the platform deletes: the store is cleaned all the same.
TEST_F(SessionDeletion, AbandonedRequestStillCleansTheStore) {
  bind_s1();
  script({{"sleep", 0.5}});
  ctx.native_delete_deadline = 30s;
  test::ContextThread thread;
  // The request is abandoned once the platform's deletion has begun.
  auto abandoned = thread.spawn([](SessionsContext ctx, test::fake_tovrin::FakeHome home) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto script_started = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (test::fake_tovrin::module_calls(home, "tovrin_state", "delete_session").empty()) {
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    auto outcome = co_await (delete_chat_session(ctx, "native:default:s1") || script_started());
    co_return outcome.index() == 1;
  }(ctx, fake()));
  ASSERT_TRUE(test::get(abandoned)) << "the request was cancelled mid-script";
  bool cleaned = false;
  for (int i = 0; i < 400 && !cleaned; ++i) {
    std::this_thread::sleep_for(25ms);
    auto ref = ctx.store->try_read();
    cleaned = ref && !(*ref)->sessions.contains("uuid-default");
  }
  EXPECT_TRUE(cleaned);
  EXPECT_EQ(*saves, 1);
}

TEST_F(SessionDeletion, NamingAndSummaryRoutes) {
  put(test::make_session("s", "New chat", 1));
  const test::HeaderList json_body = {{"content-type", "application/json"}};
  auto named = client->request("POST", "/api/sessions/generate-name", json_body,
                               R"({"session_id":"s","first_message":"please fix the login page","agent_id":null})");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.body, R"({"name":"Fix login page"})");
  auto refused = client->request("POST", "/api/sessions/generate-name", json_body, R"({"session_id":"s"})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_TRUE(refused.body.starts_with(
      "Failed to deserialize the JSON body into the target type: missing field `first_message`"))
      << refused.body;
  auto skipped = client->request("POST", "/api/sessions/s/generate-context-summary", {}, {});
  ASSERT_EQ(skipped.status, 200);
  EXPECT_EQ(skipped.body, R"({"status":"skipped","reason":"summary exists or not a reset session"})");
  EXPECT_EQ(client->request("POST", "/api/sessions/nope/generate-context-summary", {}, {}).status, 404);
}

}  // namespace
}  // namespace ombrel::sessions
