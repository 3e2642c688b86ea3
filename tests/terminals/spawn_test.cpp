// Starting terminals on real pseudo-terminals with the stand-in's terminal
// interface: what the child gets, reuse, the limit, the checks before the
// start, and the reader's end of output.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <set>

#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminals/real_time_context.hpp"
#include "support/wait.hpp"
#include "terminals/route_errors.hpp"
#include "terminals/shell/spawn.hpp"

namespace ombrel::terminals {
namespace {

namespace ft = ombrel::test::fake_tovrin;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using ombrel::test::TempDir;

TerminalSpawnRequest spawn_request(std::string profile, std::optional<std::string> resume = std::nullopt) {
  TerminalSpawnRequest request;
  request.profile = std::move(profile);
  request.tovrin_session_id = std::move(resume);
  return request;
}

class TerminalSpawn : public ::testing::Test {
 protected:
  TerminalSpawn() {
    auto env = platform_.env();
    env["OMBREL_TOVRIN_EXECUTABLE"] = platform_.home().tovrin.string();
    TerminalSettings settings;
    settings.tabs_path = data_.path() / "terminal-tabs.json";
    settings.layout = std::make_shared<const tovrin::Layout>(ombrel::test::layout_of(env));
    settings.disk.program = (platform_.home().install / "host-bin" / "df").string();
    service_ = std::make_shared<TerminalService>(real_time_context(), std::move(settings));
  }

  // Every child is stopped, and its reader has ended, before the platform's
  // folder goes.
  ~TerminalSpawn() override {
    auto sessions = service_->registry().tabs.with([](auto& tabs) { return tabs; });
    for (auto& [id, session] : *sessions) {
      std::lock_guard lock(session->child_mutex);
      session->child.kill();
    }
    sessions->clear();
    // The reader threads hold the service until they have saved the tab file
    // and reaped their child: none may outlive the test.
    ombrel::test::wait_until([&] { return service_.use_count() == 1; });
  }

  ApiValue<TerminalSessionPtr> spawn(TerminalSpawnRequest request) {
    return ombrel::test::run_sync(spawn_terminal_session(service_, std::move(request)));
  }
  TerminalSessionPtr spawn_ok(const std::string& profile, std::optional<std::string> resume = std::nullopt) {
    auto session = spawn(spawn_request(profile, std::move(resume)));
    if (!session)
      ADD_FAILURE() << ombrel::terminals::kTerminalsErrors.status(session.error().code) << " "
                    << session.error().message;
    return session ? *session : nullptr;
  }

  static std::string status_of(const TerminalSessionPtr& session) {
    return session->state.with([](auto& st) { return st.status; }).value_or("poisoned");
  }
  static TerminalSessionState state_of(const TerminalSessionPtr& session) {
    return *session->state.with([](auto& st) { return st; });
  }
  Json tui_call(const std::string& resume) {
    auto call = ft::wait_for_call(platform_.home(),
                                  [&](const Json& c) {
                                    if (c.value("surface", "") != "tui" || c.value("kind", "") != "call") return false;
                                    auto argv = c["argv"].get<std::vector<std::string>>();
                                    return std::find(argv.begin(), argv.end(), resume) != argv.end();
                                  },
                                  std::chrono::seconds(60));
    if (!call) throw std::runtime_error("the terminal child for " + resume + " did not start");
    return *call;
  }
  std::size_t tui_calls() { return ft::read_calls(platform_.home(), "tui", "call").size(); }
  void wait_exited(const TerminalSessionPtr& session) {
    ombrel::test::wait_or_throw([&] { return status_of(session) == "exited"; }, "the terminal's end");
  }

  ft::FakeTovrin platform_;
  TempDir data_;
  std::shared_ptr<TerminalService> service_;
};

TEST_F(TerminalSpawn, TheChildRunsOnItsOwnTerminalWithTheInterfacesArguments) {
  ombrel::test::ScopedEnv env;
  env.set("OMBREL_SESSION_SECRET", "do-not-pass-this-on");
  auto session = spawn({" kivo ", "s1", std::nullopt, 0, 200});
  ASSERT_TRUE(session) << session.error().message;
  Json call = tui_call("s1");
  auto argv = call["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"--profile", "kivo", "chat", "--tui", "--resume", "s1", "--source", "ombrel"}));
  const std::string root = fs::canonical(platform_.home().tovrin_home).string();
  EXPECT_EQ(call["cwd"], root);
  const Json& child_env = call["env"];
  EXPECT_EQ(child_env.value("TOVRIN_HOME", ""), platform_.home().tovrin_home.string());
  EXPECT_EQ(child_env.value("TERM", ""), "xterm-256color");
  EXPECT_EQ(child_env.value("COLORTERM", ""), "truecolor");
  EXPECT_TRUE(child_env.contains("SHELL"));
  EXPECT_FALSE(child_env.contains("OMBREL_SESSION_SECRET"));
  const Json& details = call["details"];
  EXPECT_EQ(details["isatty"], Json::array({true, true, true}));
  EXPECT_EQ(details["session_leader"], true);
  EXPECT_EQ(details["foreground"], details["pgid"]);
  EXPECT_EQ(details["winsize"], (Json{{"cols", 20}, {"rows", 80}}));
  std::vector<int> fds;
  for (const auto& fd : call["fds"]) fds.push_back(fd["fd"].get<int>());
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));

  auto state = state_of(*session);
  EXPECT_TRUE(state.meta.id.starts_with("tab_")) << state.meta.id;
  EXPECT_EQ(state.meta.id.size(), 36u);
  EXPECT_EQ(state.meta.agent_id, "kivo");
  EXPECT_EQ(state.meta.tovrin_session_id, std::optional<std::string>("s1"));
  EXPECT_EQ(state.meta.cwd, root);
  EXPECT_EQ(state.cols, 20);
  EXPECT_EQ(state.rows, 80);
  EXPECT_EQ(state.status, "running");
  // Registered and saved.
  auto stored = load_terminal_tabs_file(service_->tabs_path(), service_->clock());
  ASSERT_EQ(stored.tabs.size(), 1u);
  EXPECT_EQ(stored.tabs[0].id, state.meta.id);
}

TEST_F(TerminalSpawn, ARunningTerminalOfTheSameSessionAndKindIsReused) {
  auto first = spawn_ok("kivo");
  auto again = spawn_ok("kivo");
  EXPECT_EQ(first, again);
  auto other_resume = spawn_ok("kivo", "r2");
  auto mirror = spawn({"kivo", std::nullopt, std::nullopt, std::nullopt, std::nullopt, TerminalTabKind::kAgentMirror});
  ASSERT_TRUE(mirror);
  EXPECT_NE(other_resume, first);
  EXPECT_NE(*mirror, first);
  EXPECT_EQ(service_->registry().tabs.with([](auto& t) { return t.size(); }), 3u);
  // A mirror is never stored.
  EXPECT_EQ(load_terminal_tabs_file(service_->tabs_path(), service_->clock()).tabs.size(), 2u);
}

TEST_F(TerminalSpawn, ConcurrentSpawnsOfOneSessionStartOneChild) {
  boost::asio::io_context io;
  std::vector<ApiValue<TerminalSessionPtr>> results;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(io, spawn_terminal_session(service_, spawn_request("kivo", "same")),
                          [&](std::exception_ptr, ApiValue<TerminalSessionPtr> r) { results.push_back(std::move(r)); });
  }
  io.run();
  ASSERT_EQ(results.size(), 3u);
  std::set<TerminalSession*> started;
  for (const auto& r : results) {
    if (r) {
      started.insert(r->get());
    } else {
      EXPECT_EQ(ombrel::terminals::kTerminalsErrors.status(r.error().code), 409);
      EXPECT_EQ(r.error().message, "TUI session is already starting for this profile/session");
    }
  }
  EXPECT_EQ(started.size(), 1u);
  tui_call("same");
  EXPECT_EQ(tui_calls(), 1u);
}

TEST_F(TerminalSpawn, SixOpenTerminalsAtMostCountingStoredUserTabs) {
  TerminalTabMeta stored;
  stored.id = "tab_stored";
  stored.agent_id = "kivo";
  TerminalTabMeta mirror = stored;
  mirror.id = "tab_mirror";
  mirror.kind = TerminalTabKind::kAgentMirror;
  ASSERT_TRUE(write_terminal_tabs_file(service_->tabs_path(), {stored}, std::nullopt, std::nullopt, service_->clock()));
  auto exited = spawn_ok("kivo", "exit0");
  wait_exited(exited);
  std::vector<TerminalSessionPtr> live;
  for (int i = 0; i < 4; ++i) live.push_back(spawn_ok("kivo", "e" + std::to_string(i)));
  EXPECT_EQ(*count_open_terminals(service_->registry(), service_->tabs_path(), service_->clock()), 6u);

  auto refused = spawn(spawn_request("kivo", "e9"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(ombrel::terminals::kTerminalsErrors.status(refused.error().code), 409);
  EXPECT_EQ(refused.error().message, "Ombrel supports at most 6 terminal tabs");
  EXPECT_EQ(spawn_ok("kivo", "e0"), live[0]);  // reuse comes first

  // Without the stored tab there is room for one more.
  ASSERT_TRUE(write_terminal_tabs_file(service_->tabs_path(), {}, std::nullopt, "tab_stored", service_->clock()));
  spawn_ok("kivo", "e5");
  EXPECT_FALSE(spawn(spawn_request("kivo", "e6")));
}

TEST_F(TerminalSpawn, ConcurrentSpawnsNeverPassTheLimit) {
  boost::asio::io_context io;
  int ok = 0;
  int limited = 0;
  for (int i = 0; i < 9; ++i) {
    boost::asio::co_spawn(io, spawn_terminal_session(service_, spawn_request("kivo", "c" + std::to_string(i))),
                          [&](std::exception_ptr, ApiValue<TerminalSessionPtr> r) {
                            if (r) {
                              ++ok;
                            } else if (ombrel::terminals::kTerminalsErrors.status(r.error().code) == 409) {
                              ++limited;
                            }
                          });
  }
  io.run();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(limited, 3);
  EXPECT_EQ(service_->registry().tabs.with([](auto& t) { return t.size(); }), 6u);
}

TEST_F(TerminalSpawn, LowDiskRefusesBeforeAnyChildStarts) {
  ft::add_rule(platform_.home(), Json{{"surface", "host"},
                                      {"match", {{"dir", platform_.home().tovrin_home.string()}}},
                                      {"do", {{"available_kib", 1024 * 100}}}});
  auto refused = spawn(spawn_request("kivo"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(ombrel::terminals::kTerminalsErrors.status(refused.error().code), 500);
  EXPECT_EQ(refused.error().message,
            "Preflight failed: only 100 MiB free at " + platform_.home().tovrin_home.string() +
                ". Ombrel did not start the agent because low disk can leave chats stuck without a persisted response.");
  EXPECT_EQ(tui_calls(), 0u);
  // The reservation went with the failed spawn.
  EXPECT_TRUE(service_->registry().reservations.with([](auto& r) { return r.empty(); }).value());
}

TEST_F(TerminalSpawn, AMissingExecutableFailsTheSpawnAndLeavesNothing) {
  auto env = platform_.env();
  env["OMBREL_TOVRIN_EXECUTABLE"] = (data_.path() / "no-such-tovrin").string();
  TerminalSettings settings = service_->settings();
  settings.layout = std::make_shared<const tovrin::Layout>(ombrel::test::layout_of(env));
  service_ = std::make_shared<TerminalService>(real_time_context(), std::move(settings));
  auto refused = spawn(spawn_request("kivo"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(ombrel::terminals::kTerminalsErrors.status(refused.error().code), 500);
  EXPECT_EQ(refused.error().message, "failed to spawn Tovrin TUI: No such file or directory (os error 2)");
  EXPECT_EQ(service_->registry().tabs.with([](auto& t) { return t.size(); }), 0u);
  EXPECT_TRUE(service_->registry().reservations.with([](auto& r) { return r.empty(); }).value());
}

TEST_F(TerminalSpawn, TheReaderRecordsOutputUntilTheEnd) {
  auto tail = spawn_ok("kivo", "tailexit");
  auto secret = spawn_ok("kivo", "secret");
  auto bad = spawn_ok("kivo", "badutf8");
  wait_exited(tail);
  wait_exited(secret);
  wait_exited(bad);
  // EIO at the end of output is the end, and the pending tail is kept.
  EXPECT_EQ(state_of(tail).meta.scrollback, "first\r\nsecond");
  EXPECT_NE(state_of(secret).meta.scrollback.find("token "), std::string::npos);
  EXPECT_EQ(state_of(secret).meta.scrollback.find("ghp_A1b2"), std::string::npos) << state_of(secret).meta.scrollback;
  EXPECT_EQ(state_of(bad).meta.scrollback, "bad \xEF\xBF\xBD byte\r\n");
  // The end was saved with the scrollback.
  auto stored = load_terminal_tabs_file(service_->tabs_path(), service_->clock());
  auto it = std::find_if(stored.tabs.begin(), stored.tabs.end(),
                         [&](const TerminalTabMeta& t) { return t.id == state_of(tail).meta.id; });
  ASSERT_NE(it, stored.tabs.end());
  EXPECT_EQ(it->scrollback, "first\r\nsecond");
  // The child was reaped.
  ombrel::test::wait_or_throw([&] {
    std::lock_guard lock(tail->child_mutex);
    return tail->child.try_wait().has_value();
  }, "the child's reaping");
}

TEST_F(TerminalSpawn, OutputWithoutLineEndsIsHandedOverAtTheBound) {
  auto big = spawn_ok("kivo", "big");
  ombrel::test::wait_or_throw([&] { return state_of(big).meta.scrollback.size() == kTerminalPendingLimit; },
                              "the bounded chunk");
  EXPECT_EQ(status_of(big), "running");
  {
    EXPECT_EQ(big->writer.with([](ombrel::core::UniqueFd& fd) { return ::write(fd.get(), "q", 1); }), 1);
  }
  wait_exited(big);
  EXPECT_EQ(state_of(big).meta.scrollback, std::string(kTerminalScrollbackBytes, 'x'));
}

TEST(TerminalSpawnChecks, IdentifierRule) {
  struct Case {
    const char* value;
    const char* result;  // nullptr: refused
    const char* message;
  };
  const Case cases[] = {
      {" kivo\t", "kivo", nullptr},
      {"a_b-9", "a_b-9", nullptr},
      {"", nullptr, "TUI profile is required"},
      {" \u00a0 ", nullptr, "TUI profile is required"},
      {"-x", nullptr, "TUI profile may only contain letters, numbers, underscores, and dashes"},
      {"a b", nullptr, "TUI profile may only contain letters, numbers, underscores, and dashes"},
      {"a.b", nullptr, "TUI profile may only contain letters, numbers, underscores, and dashes"},
      {"caf\u00e9", nullptr, "TUI profile may only contain letters, numbers, underscores, and dashes"},
  };
  for (const auto& c : cases) {
    auto r = validate_tui_identifier(c.value, "TUI profile");
    if (c.result) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(ombrel::terminals::kTerminalsErrors.status(r.error().code), 400);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  EXPECT_EQ(validate_tui_identifier("", "TUI session id").error().message, "TUI session id is required");
}

TEST(TerminalSpawnChecks, GeometryIsClampedOrDefaulted) {
  const std::pair<std::optional<std::uint16_t>, std::uint16_t> cols[] = {
      {0, 20}, {19, 20}, {20, 20}, {120, 120}, {240, 240}, {1000, 240}, {std::nullopt, 100}};
  for (auto [in, out] : cols) EXPECT_EQ(clamp_terminal_cols(in), out);
  const std::pair<std::optional<std::uint16_t>, std::uint16_t> rows[] = {
      {3, 8}, {8, 8}, {40, 40}, {80, 80}, {200, 80}, {std::nullopt, 30}};
  for (auto [in, out] : rows) EXPECT_EQ(clamp_terminal_rows(in), out);
  EXPECT_EQ(terminal_arguments("p", std::nullopt),
            (std::vector<std::string>{"--profile", "p", "chat", "--tui", "--source", "ombrel"}));
}

TEST(TerminalSpawnChecks, WorkingFolderRule) {
  TempDir dir;
  const fs::path home = dir.mkdir("home");
  dir.mkdir("home/work");
  dir.write("home/file.txt", "x");
  dir.mkdir("outside");
  fs::create_directory_symlink(dir.path() / "outside", home / "escape");
  const std::string h = home.string();
  struct Case {
    std::optional<std::string> cwd;
    int status;  // 0: accepted
    std::string result_or_message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, h},
      {"  ", 0, h},
      {" " + h + "/work ", 0, fs::canonical(home / "work").string()},
      {h, 0, fs::canonical(home).string()},
      {std::string("/tmp/a\0b", 8), 400, "terminal cwd must not contain NUL bytes"},
      {"work", 400, "terminal cwd must be an absolute path"},
      {h + "/work/../work", 400, "terminal cwd must not contain parent-directory traversal"},
      {h + "/missing", 400, "terminal cwd does not exist"},
      {h + "/file.txt", 400, "terminal cwd is not a directory"},
      {(dir.path() / "outside").string(), 403, "terminal cwd must stay inside the agent home directory"},
      {h + "/escape", 403, "terminal cwd must stay inside the agent home directory"},
      {h + "-sibling", 400, "terminal cwd does not exist"},
  };
  fs::create_directory(dir.path() / "home-twin");
  for (const auto& c : cases) {
    auto r = validate_terminal_cwd(c.cwd, home);
    if (c.status == 0) {
      ASSERT_TRUE(r) << c.cwd.value_or("(none)") << ": " << r.error().message;
      EXPECT_EQ(r->string(), c.result_or_message);
    } else {
      ASSERT_FALSE(r) << c.cwd.value_or("(none)");
      EXPECT_EQ(ombrel::terminals::kTerminalsErrors.status(r.error().code), c.status) << *c.cwd;
      EXPECT_EQ(r.error().message, c.result_or_message) << *c.cwd;
    }
  }
  // A folder whose name only starts with the home's is outside it.
  auto twin = validate_terminal_cwd((dir.path() / "home-twin").string(), home);
  ASSERT_FALSE(twin);
  EXPECT_EQ(ombrel::terminals::kTerminalsErrors.status(twin.error().code), 403);
}

}  // namespace
}  // namespace ombrel::terminals
