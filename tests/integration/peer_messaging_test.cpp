// The peer routes through the real server: the stand-in's peer role named
// in the platform's config.yaml, its credential in the server's environment
// (read once at start-up), and the peer deadlines shortened by the test
// duration scale.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

constexpr const char* kToken = "integration-peer-token";

class PeerMessagingServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform_ = new ft::FakeTovrin(Json{{"lifetime", 600}});
    peer_ = new ft::PlatformServer(platform_->home(), "peer");
    std::ofstream(platform_->home().tovrin_home / "config.yaml")
        << "bot_peers:\n  peer:\n    url: " << peer_->url() << "/\n  far:\n    url: http://192.0.2.1:9/\n";
    ft::set_rules(platform_->home(),
                  Json::array({{{"id", "silent"},
                                {"surface", "http"},
                                {"match", {{"path", "/v1/runs/silent"}}},
                                {"do", {{"no_response", true}}}}}),
                  600);
    std::map<std::string, std::string> env(platform_->env().begin(), platform_->env().end());
    env["AUTH_OPERATOR_USERNAME"] = "operator";
    env["AUTH_PASSWORD"] = "dummy-operator-password";
    env["TOVRIN_PEER_PEER_KEY"] = kToken;
    env["TOVRIN_PEER_FAR_KEY"] = kToken;
    // 30 s for a peer's whole exchange become 1.5 s.
    env["OMBREL_TEST_DURATION_SCALE"] = "0.05";
    server_ = new ombrel::test::ServerLauncher(env);
    ASSERT_TRUE(server_->start()) << server_->child().err();
    ombrel::test::HttpClient http("127.0.0.1", server_->port());
    guarded_ = ombrel::test::sign_in_operator(http, server_->port(), "operator", "dummy-operator-password").guarded_json;
    ASSERT_FALSE(guarded_.empty());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete peer_;
    delete platform_;
  }

  static Json post(const std::string& path, const Json& body) {
    // Well past the scaled deadline, far short of the unscaled one.
    ombrel::test::HttpClient http("127.0.0.1", server_->port(), std::chrono::seconds(20));
    const auto reply = http.post(path, body.dump(), guarded_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body.find(kToken), std::string::npos);
    return Json::parse(reply.body);
  }

  static ft::FakeTovrin* platform_;
  static ft::PlatformServer* peer_;
  static ombrel::test::ServerLauncher* server_;
  static ombrel::test::HeaderList guarded_;
};

ft::FakeTovrin* PeerMessagingServer::platform_ = nullptr;
ft::PlatformServer* PeerMessagingServer::peer_ = nullptr;
ombrel::test::ServerLauncher* PeerMessagingServer::server_ = nullptr;
ombrel::test::HeaderList PeerMessagingServer::guarded_;

TEST_F(PeerMessagingServer, StatusReachesThePeerWithTheStartUpCredential) {
  const Json reply = post("/api/peer/runs/status", {{"peer_name", "peer"}, {"profile_name", "dev"}, {"run_id", "r-1"}});
  EXPECT_EQ(reply, (Json{{"ok", true},
                         {"data",
                          {{"contract_version", "ombrel.peer-messaging.v1"},
                           {"gateway_id", "peer:peer"},
                           {"profile_name", "dev"},
                           {"run_id", "r-1"},
                           {"status", "running"},
                           {"output", nullptr},
                           {"error", nullptr}}}}));
  bool seen = false;
  for (const auto& call : ft::read_calls(platform_->home(), "http", "event")) {
    if (call["details"]["path"] != "/p/dev/v1/runs/r-1") continue;
    for (const auto& h : call["details"]["headers"]) seen |= h[0] == "Authorization" && h[1] == std::string("Bearer ") + kToken;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(server_->child().err().find(kToken), std::string::npos);
}

TEST_F(PeerMessagingServer, RefusalsAndTheScaledDeadline) {
  const Json silent = post("/api/peer/runs/status", {{"peer_name", "peer"}, {"run_id", "silent"}});
  EXPECT_EQ(silent["error"]["kind"], "timeout") << silent.dump();
  EXPECT_EQ(silent["error"]["message"], "Tovrin peer 'peer' timed out");

  const Json far = post("/api/peer/runs/stop", {{"peer_name", "far"}, {"run_id", "r-1"}});
  EXPECT_EQ(far["error"]["message"], "Tovrin peer 'far' must use HTTPS unless it is on this host") << far.dump();

  const Json dm = post("/api/peer/dm", {{"peer_name", "peer"}, {"message", "hello"}});
  EXPECT_EQ(dm["error"]["kind"], "protocol_mismatch") << dm.dump();
  for (const auto& call : ft::read_calls(platform_->home(), "http", "event")) {
    EXPECT_NE(call["details"]["method"], "POST") << "nothing is delivered: " << call.dump();
  }
}

}  // namespace
