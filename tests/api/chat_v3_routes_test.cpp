// The chat-v3 discovery routes through a real HTTP server on loopback over
// the stand-in's HOME, with the engine's lines read from standard error.

#include "sessions/discovery/discovery_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "sessions/discovery/discovery_engine.hpp"
#include "sessions/session_fixture.hpp"
#include "sessions/session_routes.hpp"
#include "store/paths.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"

namespace ombrel::sessions {
namespace {

using Json = nlohmann::json;
using test::fake_tovrin::FakeTovrin;

const std::string kChat = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

Json row(const std::string& id, const std::string& source, int updated, Json extra = Json::object()) {
  Json r = {{"id", id}, {"source", source}, {"message_count", 2}, {"title", "Title " + id},
            {"active", 1}, {"updated_at", updated}};
  r.update(extra);
  return r;
}

class ChatV3Routes : public ::testing::Test, public test::SessionsFixture {
 protected:
  ChatV3Routes()
      : platform(Json{{"root",
                       {{"profile_routes", "string"},
                        {"state_db",
                         {{"preset", "full"},
                          {"sessions", Json::array({row("tg-1", "telegram", 1700000100, {{"chat_id", "1001"}}),
                                                    row("om-1", "ombrel", 1700000200),
                                                    row("om-2", "ombrel", 1700000300)})}}}}},
                      {"profiles", {{"work", Json::object()}}}}) {
    for (const auto& [name, value] : platform.env()) env.set(name, value);
    env.set("HOME", platform.home().home.string());
    refresh_layout();
    ctx.clock = &core::real_clock();
    records::Session claimed = test::make_session(kChat, "My chat", 1700000050);
    claimed.tovrin_session_id = "om-1";
    app().sessions[kChat] = claimed;
    register_session_routes(router, ctx);
    server = std::make_unique<http::Server>(runtime, ombrel::core::real_clock(), http::Router(router));
    if (!server->listen("127.0.0.1", 0)) throw std::runtime_error("cannot listen");
    server->start();
    runtime.start();
    client = std::make_unique<test::HttpClient>("127.0.0.1", server->port());
  }
  ~ChatV3Routes() override {
    client.reset();
    server->shutdown();
    server->wait();
    runtime.stop();
    runtime.join();
  }

  test::HttpResponse get(const std::string& target) { return client->request("GET", target, {}, {}); }
  std::pair<test::HttpResponse, std::string> get_logged(const std::string& target) {
    testing::internal::CaptureStderr();
    auto r = get(target);
    return {std::move(r), testing::internal::GetCapturedStderr()};
  }
  static std::vector<std::string> listed(const test::HttpResponse& r) {
    std::vector<std::string> out;
    for (const auto& s : Json::parse(r.body)) {
      out.push_back(s["id"].get<std::string>() + " " + s.value("source", "-") + (s.value("pinned", false) ? "+pinned" : "") +
                    " " + s["agent_id"].get<std::string>());
    }
    return out;
  }

  FakeTovrin platform;
  test::ScopedEnv env;
  http::Router router;
  core::Runtime runtime{1};
  std::unique_ptr<http::Server> server;
  std::unique_ptr<test::HttpClient> client;
};

TEST_F(ChatV3Routes, TelegramAndOmbrelSessionsWithTheirSelfHeal) {
  auto [r, log] = get_logged("/api/chat-v3/sessions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(listed(r), (std::vector<std::string>{"native:default:tg-1 telegram+pinned work",
                                                 "native:default:om-2 native-tovrin kivo",
                                                 kChat + " ombrel kivo"}));
  const std::string store_path = service().config().store_path;
  EXPECT_NE(log.find("[chat-v3-self-heal] reseeded 2 native session(s) into " + store_path + "\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("native_discovery=ran sqlite_statements="), std::string::npos) << log;
  EXPECT_NE(log.find("native_records=3 reseeded=2 native_records_repaired=0 returned=3 cache_age_ms="),
            std::string::npos)
      << log;
  EXPECT_EQ(app().sessions.at("native:default:tg-1").pinned, true);

  auto [again, log2] = get_logged("/api/chat-v3/sessions?limit=0");
  EXPECT_EQ(listed(again), (std::vector<std::string>{"native:default:tg-1 telegram+pinned work"}));
  EXPECT_NE(log2.find("native_discovery=cached sqlite_statements=0"), std::string::npos) << log2;
  EXPECT_EQ(log2.find("[chat-v3-self-heal]"), std::string::npos) << log2;

  auto state = get("/api/chat-v3/sessions/scan-state");
  ASSERT_EQ(state.status, 200);
  const Json body = Json::parse(state.body);
  EXPECT_EQ(body["records"], 3);
  EXPECT_EQ(body["last_outcome"], "unknown");
  EXPECT_EQ(body["stale"], false);
  EXPECT_TRUE(state.body.starts_with(R"({"cache_age_ms":)")) << state.body;
}

TEST_F(ChatV3Routes, AgentFilterAndItsOwnCacheEntry) {
  auto work = get("/api/chat-v3/sessions?agent_id=work");
  ASSERT_EQ(work.status, 200) << work.body;
  EXPECT_EQ(listed(work), (std::vector<std::string>{"native:default:tg-1 telegram+pinned work"}));
  auto empty = get("/api/chat-v3/sessions?agent_id=");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "[]") << "an empty agent id is a filter";
  EXPECT_EQ(Json::parse(get("/api/chat-v3/sessions/scan-state?agent_id=work").body)["records"], 1);
  EXPECT_EQ(Json::parse(get("/api/chat-v3/sessions/scan-state?agent_id=").body)["records"], 0);
  EXPECT_EQ(Json::parse(get("/api/chat-v3/sessions/scan-state").body)["cache_age_ms"], nullptr);
}

TEST_F(ChatV3Routes, QueryRejections) {
  struct Case {
    const char* query;
    int status;
  } cases[] = {
      {"include_archived=1", 400}, {"include_archived=TRUE", 400}, {"include_archived=yes", 400},
      {"limit=-1", 400},           {"limit=abc", 400},             {"limit=", 400},
      {"agent_id=a&agent_id=b", 400}, {"include_archived=false", 200}, {"page=2", 200},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/chat-v3/sessions?", "/api/chat-v3/sessions/scan-state?"}) {
      auto r = get(std::string(path) + c.query);
      EXPECT_EQ(r.status, c.status) << path << c.query << " " << r.body;
      if (c.status == 400) EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    }
  }
  EXPECT_EQ(get("/api/chat-v3/sessions?include_archived=yes").body,
            "Failed to deserialize query string: provided string was not `true` or `false`");
}

}  // namespace
}  // namespace ombrel::sessions
