#include "support/http_client.hpp"
#include "support/server_launcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>
#include "support/operator_sign_in.hpp"
#include "support/signal_disposition.hpp"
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
  // checked through the start line. Port 0 (any free port) names the one the
  // kernel picked.
  for (const Case& c : {Case{"+0", false}, Case{" 80", true}, Case{"-1", true}, Case{"65536", true}, Case{"", true}}) {
    ServerLauncher server({{"OMBREL_API_PORT", c.value}});
    std::vector<std::string> args = *prefix;
    args.push_back(ombrel::test::server_binary());
    ombrel::test::ChildProcess child("/usr/bin/unshare", args, server.env());
    ASSERT_TRUE(child.wait_for_stdout("\n", std::chrono::seconds(20))) << c.value << child.err();
    if (c.expect_default) {
      EXPECT_EQ(child.out(), "Starting Tovrin Ombrel API server on port 8080\n") << c.value;
    } else {
      std::smatch port;
      const std::string out = child.out();
      ASSERT_TRUE(std::regex_match(out, port, std::regex("Starting Tovrin Ombrel API server on port ([1-9][0-9]*)\n")))
          << out;
    }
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
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  const std::string& err = child.err();
  const auto said = err.find("cannot listen on " + address + ": ");
  ASSERT_NE(said, std::string::npos) << err;
  EXPECT_EQ(err.find(address, said + 17 + address.size()), std::string::npos) << "the address once: " << err;
}

// Port 0 asks for any free port; everything that names the port names the
// one the server listens on: the start line, the address to open, and the
// origin sign-in and guarded requests are trusted from.
TEST(ServingLifecycle, PortZeroNamesThePortItListensOn) {
  ServerLauncher server({{"OMBREL_API_PORT", "0"}});
  ombrel::test::ChildProcess child(ombrel::test::server_binary(), {}, server.env());
  ASSERT_TRUE(child.wait_for_stdout("\n", std::chrono::seconds(20))) << child.err();
  std::smatch started;
  const std::string out = child.out();
  ASSERT_TRUE(std::regex_match(out, started, std::regex("Starting Tovrin Ombrel API server on port ([1-9][0-9]*)\n")))
      << out;
  const std::string port = started[1];
  ASSERT_TRUE(child.wait_for_stderr("Open http://localhost:" + port + " in a browser\n", std::chrono::seconds(20)))
      << child.err();
  HttpClient http("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), std::chrono::seconds(30));
  EXPECT_EQ(http.get("/health").status, 200);
  const std::string password = server.operator_password();
  auto op = ombrel::test::sign_in_operator(http, static_cast<std::uint16_t>(std::stoi(port)), "operator", password);
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  EXPECT_NE(http.request("POST", "/auth/logout", op.guarded_json, "{}").status, 403);
  child.send_signal(SIGTERM);
  auto status = child.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << child.err();
}

// The service takes no arguments: anything on its command line ends it
// before it starts (nothing written, not even first-start credentials),
// except --version alone.
TEST(ServingLifecycle, ArgumentsEndTheProcessBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {{{"--help"}, 2}, {{"-h"}, 2}, {{"serve"}, 2}, {{"--version", "--help"}, 2}, {{"--version"}, 0}};
  for (const Case& c : cases) {
    ServerLauncher server;
    ombrel::test::ChildProcess child(ombrel::test::server_binary(), c.args, server.env());
    auto status = child.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status) << c.args[0];
    EXPECT_EQ(status->code, c.code) << c.args[0];
    if (c.code == 0) {
      EXPECT_TRUE(std::regex_match(child.out(), std::regex("ombrel-server [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << child.out();
      EXPECT_EQ(child.err(), "");
    } else {
      EXPECT_EQ(child.out(), "") << c.args[0];
      EXPECT_TRUE(child.err().starts_with("usage: ombrel-server ")) << child.err();
      EXPECT_EQ(std::count(child.err().begin(), child.err().end(), '\n'), 1) << child.err();
    }
    EXPECT_TRUE(std::filesystem::is_empty(server.data_dir())) << c.args[0];
  }
}

// A scale the service cannot take runs at full length, and says so.
TEST(ServingLifecycle, ADurationScaleOutsideItsRangeIsIgnoredWithAWarning) {
  for (const char* value : {"0", "1.5", "fast"}) {
    ServerLauncher server({{"OMBREL_TEST_DURATION_SCALE", value}});
    ASSERT_TRUE(server.start()) << value << server.child().err();
    EXPECT_TRUE(server.child().wait_for_stderr("[WARN] OMBREL_TEST_DURATION_SCALE is not a number in (0, 1]; it is ignored",
                                               std::chrono::seconds(20)))
        << server.child().err();
    EXPECT_EQ(server.child().err().find("timeouts are shortened"), std::string::npos) << server.child().err();
    auto status = server.stop();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
}

// A signal set of a process as /proc shows it ("SigIgn", "SigCgt").
std::uint64_t signal_mask(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

// A hang-up the service was started to ignore (nohup) stays ignored; the
// one it was not is a clean stop like SIGTERM (through the whole stop: see
// the terminal tabs across a stop).
TEST(ServingLifecycle, AHangUpStopsTheServiceUnlessItWasStartedToIgnoreIt) {
  for (const bool ignored : {true, false}) {
    ServerLauncher server;
    {
      ombrel::test::ScopedSignalDisposition hang_up(SIGHUP, ignored ? SIG_IGN : SIG_DFL);
      ASSERT_TRUE(server.start()) << server.child().err();
    }
    // Answering, so its stop signals are in place.
    HttpClient http("127.0.0.1", server.port());
    ASSERT_EQ(http.get("/health").status, 200);
    const std::uint64_t hang_up_bit = std::uint64_t{1} << (SIGHUP - 1);
    EXPECT_EQ((signal_mask(server.child().pid(), "SigIgn") & hang_up_bit) != 0, ignored);
    EXPECT_EQ((signal_mask(server.child().pid(), "SigCgt") & hang_up_bit) != 0, !ignored);
    server.child().send_signal(SIGHUP);
    if (ignored) {
      EXPECT_EQ(HttpClient("127.0.0.1", server.port()).get("/health").status, 200);
      auto status = server.stop();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, 0);
    } else {
      auto status = server.child().wait(std::chrono::seconds(20));
      ASSERT_TRUE(status) << "still running after SIGHUP";
      EXPECT_EQ(status->signal, 0);
      EXPECT_EQ(status->code, 0) << server.child().err();
    }
  }
}
