#include "support/http_client.hpp"
#include "support/server_launcher.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include "support/test_paths.hpp"

using ombrel::test::HttpClient;
using ombrel::test::ServerLauncher;

namespace {

// One server for the read-only cases of this file.
class Serving : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerLauncher();
    server_->tree().write("dist/assets/app.js", "console.log(1)");
    ASSERT_TRUE(server_->start()) << server_->child().err();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  HttpClient client() { return HttpClient("127.0.0.1", server_->port()); }

  static ServerLauncher* server_;
};
ServerLauncher* Serving::server_ = nullptr;

}  // namespace

TEST_F(Serving, PublicRoutesNeedNothing) {
  auto c = client();
  auto health = c.get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");

  auto head = c.head("/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  auto descriptor = c.get("/.well-known/tovrin-ombrel.json");
  EXPECT_EQ(descriptor.status, 200);
  EXPECT_EQ(descriptor.body, R"({"mobile_protocol":1,"pairing_supported":true,"product":"tovrin-ombrel"})");
  EXPECT_EQ(descriptor.header("content-type"), "application/json");
}

TEST_F(Serving, BuildInfoIsReadOnEveryRequest) {
  auto c = client();
  const std::string path = server_->dist_dir() + "/build-info.json";
  std::remove(path.c_str());
  auto missing = c.get("/build-info.json");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find(R"({"error":"build-info.json is not available at )"), std::string::npos) << missing.body;

  struct Case {
    std::string content;
    int status;
    std::string body_start;
  };
  for (const Case& k : {Case{"[1, 2]", 200, "[1,2]"},
                        Case{"{ \"b\": 1, \"a\": \"x\" }", 200, R"({"a":"x","b":1})"},
                        Case{"{\"a\": 1", 502, R"({"error":"build-info.json is not valid JSON at )"},
                        Case{"\"\xff\"", 404, R"({"error":"build-info.json is not available at )"}}) {
    std::ofstream(path, std::ios::trunc) << k.content;
    auto reply = c.get("/build-info.json");
    EXPECT_EQ(reply.status, k.status) << k.content;
    EXPECT_EQ(reply.body.substr(0, k.body_start.size()), k.body_start) << reply.body;
  }
  std::remove(path.c_str());
}

TEST_F(Serving, WebClientFallback) {
  auto c = client();
  auto root = c.get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<!doctype html><title>Ombrel</title>");

  auto asset = c.get("/assets/app.js");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, "console.log(1)");

  auto folder = c.get("/assets");
  EXPECT_EQ(folder.status, 307);
  EXPECT_EQ(folder.header("location"), "/assets/");

  // Unregistered API paths get the web client's page with 404, no session check.
  for (const char* target : {"/api/nothing", "/../etc/passwd", "/assets/%2e%2e/%2e%2e/x"}) {
    auto reply = c.get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "<!doctype html><title>Ombrel</title>") << target;
  }

  auto del = c.request("DELETE", "/nothing");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.header("allow"), "GET,HEAD");
}

TEST_F(Serving, CrossOriginPolicyCoversEveryReply) {
  auto c = client();
  auto preflight = c.request("OPTIONS", "/api/messages/stream",
                             {{"origin", "ombrel://app"}, {"access-control-request-method", "POST"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "ombrel://app");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_FALSE(preflight.header("access-control-max-age").has_value());

  // The development server's origin is trusted only in the development-bypass mode.
  auto dev = c.request("OPTIONS", "/health", {{"origin", "http://localhost:1420"}});
  EXPECT_FALSE(dev.header("access-control-allow-origin").has_value());

  auto health = c.get("/health", {{"origin", "ombrel://app"}});
  EXPECT_EQ(health.header("access-control-allow-origin"), "ombrel://app");
  EXPECT_EQ(health.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(health.header("access-control-expose-headers"), "x-request-id,x-security-audit-error");

  auto stranger = c.get("/health", {{"origin", "OMBREL://app"}});
  EXPECT_FALSE(stranger.header("access-control-allow-origin").has_value());
  EXPECT_EQ(stranger.header("access-control-allow-credentials"), "true");
}

namespace {

// The arguments that run a program in a network namespace of its own (as
// root, or through a user namespace where the kernel allows one), or nothing
// when neither works here. There the default port can be taken without
// touching the machine's own port 8080.
std::optional<std::vector<std::string>> private_network_prefix() {
  for (const std::vector<std::string>& prefix :
       {std::vector<std::string>{"-n"}, std::vector<std::string>{"-r", "-n"}}) {
    std::vector<std::string> args = prefix;
    args.push_back("/bin/true");
    ombrel::test::ChildProcess probe("/usr/bin/unshare", args, {});
    auto status = probe.wait(std::chrono::seconds(10));
    if (status && status->code == 0) return prefix;
  }
  return std::nullopt;
}

}  // namespace

TEST(ServingLifecycle, PortTable) {
  const auto prefix = private_network_prefix();
  if (!prefix) GTEST_SKIP() << "no private network namespace available (unshare -n)";
  struct Case {
    const char* value;
    bool expect_default;
  };
  // Only values that select the default port are started; a chosen port is
  // checked through the start line.
  for (const Case& c : {Case{"+0", false}, Case{" 80", true}, Case{"-1", true}, Case{"65536", true}, Case{"", true}}) {
    ServerLauncher server({{"OMBREL_API_PORT", c.value}});
    std::vector<std::string> args = *prefix;
    args.push_back(ombrel::test::server_binary());
    ombrel::test::ChildProcess child("/usr/bin/unshare", args, server.env());
    ASSERT_TRUE(child.wait_for_stdout("\n", std::chrono::seconds(20))) << c.value << child.err();
    const std::string expected = c.expect_default ? "Starting Tovrin Ombrel API server on port 8080\n"
                                                  : "Starting Tovrin Ombrel API server on port 0\n";
    EXPECT_EQ(child.out(), expected) << c.value;
    child.send_signal(SIGTERM);
    child.wait(std::chrono::seconds(20));
  }
}

TEST(ServingLifecycle, SigtermWithOpenConnectionExitsZero) {
  ServerLauncher server;
  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient idle("127.0.0.1", server.port());
  ASSERT_EQ(idle.get("/health").status, 200);  // keeps the connection open
  auto status = server.stop(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "server did not stop with an idle keep-alive connection open";
  EXPECT_EQ(status->code, 0) << server.child().err();
  EXPECT_TRUE(idle.wait_closed());
}

TEST(ServingLifecycle, PortInUseEndsWithFailure) {
  ServerLauncher first;
  ASSERT_TRUE(first.start());
  ServerLauncher second({{"OMBREL_API_PORT", std::to_string(first.port())}});
  ombrel::test::ChildProcess child(ombrel::test::server_binary(), {}, second.env());
  auto status = child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->code, 0);
  EXPECT_NE(child.err().find("cannot listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos)
      << child.err();
}
