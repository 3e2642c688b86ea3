// What `make run` starts, through scripts/run-server as README.md tells a
// newcomer: without an agent platform, the demonstration platform (built once,
// then reused); with OMBREL_DEMO=0 the server alone, saying where it looked
// for an install; with a platform, that platform and nothing else.

#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace ft = ombrel::test::fake_tovrin;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Env = std::map<std::string, std::string>;

constexpr std::string_view kDemoStartLine = "No Tovrin platform found for ";
constexpr std::string_view kNoInstallWarningLine = "[WARN] no Tovrin install found";

std::string demo_read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string demo_password_in(const fs::path& data_dir) {
  std::ifstream credentials(data_dir / "operator-credentials.txt");
  for (std::string line; std::getline(credentials, line);) {
    if (line.starts_with("password=")) return line.substr(9);
  }
  return {};
}

std::size_t demo_count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A temporary tree standing in for a newcomer's machine: an empty home, a
// port a test may take, and the demonstration's folder (a test may not write
// into the checkout).
struct NewcomerMachine {
  ombrel::test::TempDir tree;
  ombrel::test::PortReservation reservation;

  fs::path home() const { return tree.path() / "home"; }
  fs::path demo() const { return tree.path() / "demo"; }
  Env env() const {
    fs::create_directories(home());
    return {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"HOME", home().string()},
            {"OMBREL_DEMO_DIR", demo().string()},
            {"OMBREL_API_PORT", std::to_string(reservation.port())},
            {"OMBREL_WORKER_THREADS", "2"}};
  }
};

// scripts/run-server until the server prints the address to open and
// answers there (by then it also stops gracefully on a signal).
std::unique_ptr<ombrel::test::ChildProcess> run_server_script(const Env& env) {
  auto server = std::make_unique<ombrel::test::ChildProcess>(
      ombrel::test::source_dir() + "/scripts/run-server", std::vector<std::string>{ombrel::test::server_binary()}, env);
  EXPECT_TRUE(server->wait_for_stderr(" in a browser\n", std::chrono::seconds(60))) << server->err();
  ombrel::test::HttpClient http("127.0.0.1", static_cast<std::uint16_t>(std::stoi(env.at("OMBREL_API_PORT"))),
                                std::chrono::seconds(60));
  EXPECT_EQ(http.get("/health").status, 200) << server->err();
  return server;
}

void stop_run_server(ombrel::test::ChildProcess& server) {
  server.send_signal(SIGTERM);
  auto status = server.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << server.err();
  EXPECT_EQ(status->code, 0) << server.err();
}

// The agents the signed-in operator is shown, and the answer to one chat turn.
struct DemoSeen {
  std::set<std::string> agents;
  std::string answer;
};

DemoSeen sign_in_and_chat(std::uint16_t port, const std::string& password) {
  DemoSeen seen;
  ombrel::test::HttpClient http("127.0.0.1", port, std::chrono::seconds(120));
  const auto op = ombrel::test::sign_in_operator(http, port, "operator", password);
  EXPECT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  if (op.cookie.empty()) return seen;
  auto agents = http.get("/api/agents", op.guarded);
  EXPECT_EQ(agents.status, 200) << agents.body;
  const Json list = Json::parse(agents.body, nullptr, false);
  for (const Json& agent : list.is_array() ? list : list.value("agents", Json::array())) {
    seen.agents.insert(agent.value("id", ""));
  }
  auto session =
      http.post("/api/sessions", Json{{"name", "first chat"}, {"agent_id", "researcher"}}.dump(), op.guarded_json);
  EXPECT_EQ(session.status, 200) << session.body;
  if (session.status != 200) return seen;
  auto sent = http.post(
      "/api/messages",
      Json{{"session_id", Json::parse(session.body)["id"]}, {"content", "hello"}, {"agent_id", "researcher"}}.dump(),
      op.guarded_json);
  EXPECT_EQ(sent.status, 200) << sent.body;
  if (sent.status == 200) seen.answer = Json::parse(sent.body)["agent_message"].value("content", "");
  return seen;
}

// Whatever of the demonstration platform still runs once a check is over:
// its processes have no lifetime cap of their own.
void end_demo_platform_fakes(const fs::path& demo) {
  const fs::path fixture = demo / "fixture.json";
  if (fs::exists(fixture)) ft::end_fakes(ft::fake_home_of(Json::parse(demo_read_text(fixture))));
}

TEST(RunServer, WithoutAPlatformStartsOnTheDemonstrationAndReusesIt) {
  NewcomerMachine machine;
  const std::set<std::string> demo_agents{"kivo", "researcher", "writer", "ops"};
  struct stat built{};
  std::string password;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    auto server = run_server_script(machine.env());
    const std::string err = server->err();
    EXPECT_EQ(demo_count_of(err, kDemoStartLine), 1u) << err;
    EXPECT_NE(err.find("demonstration platform in " + machine.demo().string()), std::string::npos) << err;
    EXPECT_NE(err.find("OMBREL_DEMO=0"), std::string::npos) << err;
    // The demonstration is an install, so the server has nothing to warn of.
    EXPECT_EQ(err.find(kNoInstallWarningLine), std::string::npos) << err;

    struct stat now{};
    ASSERT_EQ(::stat((machine.demo() / "fixture.json").c_str(), &now), 0);
    if (start == 0) {
      built = now;
      password = demo_password_in(machine.demo() / "data");
    } else {
      // Not built again: the same file, and the same data (the password of the first start).
      EXPECT_EQ(now.st_ino, built.st_ino);
      EXPECT_EQ(now.st_mtim.tv_nsec, built.st_mtim.tv_nsec);
      EXPECT_EQ(now.st_mtim.tv_sec, built.st_mtim.tv_sec);
      EXPECT_EQ(demo_password_in(machine.demo() / "data"), password);
    }
    ASSERT_FALSE(password.empty()) << err;
    const DemoSeen seen = sign_in_and_chat(machine.reservation.port(), password);
    EXPECT_EQ(seen.agents, demo_agents);
    EXPECT_NE(seen.answer.find("demonstration platform"), std::string::npos) << seen.answer << "\n" << server->err();
    stop_run_server(*server);
  }
  EXPECT_FALSE(fs::exists(machine.home() / ".tovrin")) << "the newcomer's own home is left alone";
  end_demo_platform_fakes(machine.demo());
}

// Where the demonstration is not wanted or not needed, run-server starts the
// server as before; only the server's own warning tells the two apart.
TEST(RunServer, NoDemonstrationWhenSwitchedOffOrWhenThereIsAPlatform) {
  struct Case {
    std::string name;
    bool platform;
    Env extra;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"switched off", false, {{"OMBREL_DEMO", "0"}}, true},
      {"switched off in words", false, {{"OMBREL_DEMO", " Off "}}, true},
      {"an install in the home", true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewcomerMachine machine;
    Env env = machine.env();
    env["OMBREL_DATA_DIR"] = (machine.tree.path() / "data").string();
    std::optional<ft::FakeHome> platform;
    if (c.platform) {
      // Found as the service finds it: by the install below HOME/.tovrin.
      platform = ft::build_home(machine.home());
      env["PATH"] = "/usr/bin:/bin";
    }
    for (const auto& [k, v] : c.extra) env[k] = v;
    auto server = run_server_script(env);
    const std::string err = server->err();
    EXPECT_EQ(err.find(kDemoStartLine), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(machine.demo())) << err;
    EXPECT_EQ(demo_count_of(err, kNoInstallWarningLine), c.warned ? 1u : 0u) << err;
    if (c.warned) {
      EXPECT_NE(err.find("looked_in=" + (machine.home() / ".tovrin/tovrin-agent").string()), std::string::npos) << err;
    }
    stop_run_server(*server);
    if (platform) ft::end_fakes(*platform);
  }
}

}  // namespace
