// The C++ helper over the agent-platform stand-in: what the service's tests rely on.

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"

namespace ombrel::test::fake_tovrin {
namespace {

using namespace std::chrono_literals;

TEST(FakeTovrinHelper, BuildsAHomeWhoseEnvironmentReachesTheFakeAndLogsTheCall) {
  FakeTovrin fake({{"profiles", {{"alpha", Json::object()}}}});
  const FakeHome& home = fake.home();
  EXPECT_EQ(home.env.at("HOME"), home.home.string());
  EXPECT_EQ(home.env.at("PATH").substr(0, home.install.string().size() + 4), (home.install / "bin").string());
  EXPECT_EQ(home.env.at("OMBREL_TOVRIN_EXECUTABLE"), home.tovrin.string());
  EXPECT_EQ(home.env.count("http_proxy"), 0u);
  EXPECT_EQ(home.profiles.at("alpha"), home.tovrin_home / "profiles" / "alpha");
  EXPECT_TRUE(std::filesystem::is_regular_file(home.install / "tovrin_cli" / "models.py"));
  EXPECT_TRUE(std::filesystem::is_regular_file(home.profiles.at("alpha") / "state.db"));

  // The bare name resolves through PATH to the fake.
  ChildProcess child("/usr/bin/env", {"tovrin", "profile", "list"}, home.env);
  auto status = child.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << child.err();
  EXPECT_NE(child.out().find("\u25c6 default"), std::string::npos);
  EXPECT_NE(child.out().find("alpha"), std::string::npos);

  auto call = wait_for_call(home, [](const Json& r) { return r.value("surface", "") == "cli" && r.value("kind", "") == "call"; });
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["argv"], Json::array({home.tovrin.string(), "profile", "list"}));
  EXPECT_EQ((*call)["env"]["HOME"], home.home.string());
  EXPECT_EQ(read_calls(home, "cli", "exiting").at(0)["code"], 0);
}

TEST(FakeTovrinHelper, RulesScriptTheFakesAndPlatformServerStopsByItsReadyFilePid) {
  FakeTovrin fake;
  const FakeHome& home = fake.home();
  set_rules(home, Json::array({{{"id", "down"}, {"surface", "http"}, {"times", 1},
                                {"match", {{"path", "/api/status"}}},
                                {"do", {{"status", 503}, {"body", "maintenance"}}}}}));
  pid_t pid = -1;
  {
    PlatformServer server(home, "remote");
    pid = server.pid();
    EXPECT_EQ(server.dashboard_env().at("TOVRIN_DASHBOARD_URL"), server.url());
    HttpClient client("127.0.0.1", static_cast<std::uint16_t>(server.port()));
    EXPECT_EQ(client.get("/api/status").status, 503);
    HttpClient again("127.0.0.1", static_cast<std::uint16_t>(server.port()));
    auto ok = again.get("/api/status");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(Json::parse(ok.body)["profiles"], Json::array({"default"}));
    add_rule(home, {{"id", "teapot"}, {"surface", "http"}, {"match", {{"path", "/api/profiles"}}},
                    {"do", {{"status", 418}}}});
    HttpClient third("127.0.0.1", static_cast<std::uint16_t>(server.port()));
    EXPECT_EQ(third.get("/api/profiles").status, 418);
    clear_rules(home);
    HttpClient fourth("127.0.0.1", static_cast<std::uint16_t>(server.port()));
    EXPECT_EQ(fourth.get("/api/profiles").status, 200);
  }
  EXPECT_NE(::kill(pid, 0), 0);
  auto exiting = read_calls(home, "server", "exiting");
  ASSERT_EQ(exiting.size(), 1u);
  EXPECT_EQ(exiting[0]["details"]["signal"], SIGTERM);
  EXPECT_EQ(read_calls(home, "http").size(), 4u);
}

TEST(FakeTovrinHelper, EndFakesKillsWhatTheCallLogNamesAndNothingElse) {
  FakeTovrin fake;
  const FakeHome& home = fake.home();
  set_rules(home, Json::array({{{"id", "hang"}, {"surface", "cli"}, {"do", {{"hang", true}}}}}));
  std::string program = home.tovrin.string();
  std::vector<std::string> storage{program, "gateway", "status"};
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& [k, v] : home.env) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  ASSERT_TRUE(wait_for_call(home, [](const Json& r) { return r.value("rule", Json()) == "hang"; }));

  end_fakes(home);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(FakeTovrinHelper, LifetimeCapEndsAHangingFakeByItself) {
  FakeTovrin fake;
  const FakeHome& home = fake.home();
  set_rules(home, Json::array({{{"id", "hang"}, {"surface", "cli"}, {"do", {{"hang", true}, {"ignore_sigterm", true}}}}}),
            1.0);
  ChildProcess child(home.tovrin.string(), {"gateway", "list"}, home.env);
  auto status = child.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGALRM);
}

// What the service's readers do: read-only, URI names, no busy waiting.
int read_sessions(const std::filesystem::path& db, std::string* error) {
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 0);
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(conn, "SELECT id FROM sessions", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) *error = sqlite3_errmsg(conn);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(conn);
  return rc;
}

TEST(FakeTovrinHelper, LockDbHoldsTheDatabaseUntilStopped) {
  FakeTovrin fake({{"root", {{"state_db", {{"preset", "full"}, {"sessions", Json::array({{{"id", "s1"}}})}}}}}});
  std::filesystem::path db = fake.home().tovrin_home / "state.db";
  std::string error;
  DbLock lock = lock_db(db);
  EXPECT_GT(lock.pid(), 0);
  EXPECT_EQ(read_sessions(db, &error), SQLITE_BUSY);
  EXPECT_EQ(error, "database is locked");
  lock.stop();
  EXPECT_EQ(read_sessions(db, &error), SQLITE_OK) << error;
}

TEST(FakeTovrinHelper, SessionDbDeletesThroughTheFakeInterpreterAndLogsTheCall) {
  FakeTovrin fake({{"root",
                    {{"state_db", {{"preset", "full"}, {"sessions", Json::array({{{"id", "s1"}}, {{"id", "s2"}}})}}},
                     {"transcripts", Json::array({{{"id", "s1"}}})}}}});
  const FakeHome& home = fake.home();
  const std::string script =
      "from pathlib import Path\nimport sys\nfrom tovrin_state import SessionDB\n"
      "db = SessionDB(Path(sys.argv[1]))\ntry:\n"
      "    sys.exit(0 if db.delete_session(sys.argv[2], sessions_dir=Path(sys.argv[3])) else 3)\n"
      "finally:\n    db.close()";
  Env env = home.env;
  env["PYTHONPATH"] = home.install.string();
  ChildProcess child((home.install / "venv/bin/python").string(),
                     {"-c", script, (home.tovrin_home / "state.db").string(), "s1", (home.tovrin_home / "sessions").string()},
                     env);
  auto status = child.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << child.err();
  EXPECT_FALSE(std::filesystem::exists(home.tovrin_home / "sessions" / "session_s1.json"));
  auto calls = module_calls(home, "tovrin_state", "delete_session");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], Json::array({"s1"}));
  Json dump = state_db_dump(home.tovrin_home / "state.db");
  ASSERT_EQ(dump["tables"]["sessions"].size(), 1u);
  EXPECT_EQ(dump["tables"]["sessions"][0]["id"], Json({{"type", "text"}, {"value", "s2"}}));
}

TEST(FakeTovrinHelper, ChatMarkersPickTheScenarioAndHostToolsCanBeDropped) {
  FakeTovrin fake({{"profiles", {{"alpha", Json::object()}}}});
  const FakeHome& home = fake.home();
  EXPECT_EQ(chat_marker("exit", "5"), "[[fake:exit=5]]");
  ChildProcess chat(home.tovrin.string(),
                    {"--profile", "alpha", "chat", "-q", "hi " + chat_marker("exit", "5"), "-Q", "--source", "ombrel"},
                    home.env);
  auto status = chat.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 5) << chat.err();
  EXPECT_EQ(read_calls(home, "chat", "call").at(0)["details"]["chat"]["query"], "hi");

  ChildProcess with_df("/usr/bin/env", {"df", "-Pk", home.home.string()}, home.env);
  ASSERT_TRUE(with_df.wait(20s));
  EXPECT_NE(with_df.out().find(" 10000000 "), std::string::npos) << with_df.out();
  Env env = without_host_tools(home, home.env);
  EXPECT_EQ(env.at("PATH").find("host-bin"), std::string::npos);
  EXPECT_NE(env.at("PATH").find((home.install / "bin").string()), std::string::npos);
}

}  // namespace
}  // namespace ombrel::test::fake_tovrin
