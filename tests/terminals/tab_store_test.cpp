// The tab file: what the loader keeps, how a persist merges live and stored
// tabs and picks the selection, the exact text, and concurrent writers.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "api/settings/terminals_settings.hpp"
#include "core/time/clock.hpp"
#include "core/files/fs.hpp"
#include "support/temp_dir.hpp"
#include "terminals/route_errors.hpp"
#include "terminals/shell/session.hpp"
#include "terminals/tabs/tab_store.hpp"

namespace ombrel::terminals {
namespace {

using ombrel::test::TempDir;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

core::DateTime at_seconds(std::int64_t s) { return core::DateTime{std::chrono::sys_seconds(std::chrono::seconds(s)), 0}; }

TerminalTabMeta store_tab(std::string id, TerminalTabKind kind = TerminalTabKind::kUser) {
  TerminalTabMeta meta;
  meta.id = std::move(id);
  meta.kind = kind;
  meta.agent_id = "kivo";
  meta.cwd = "/home/op/.tovrin";
  meta.scrollback = "line\r\n";
  meta.updated_at = at_seconds(1'700'000'000);
  return meta;
}

std::vector<std::string> ids_of(const TerminalTabsFile& file) {
  std::vector<std::string> out;
  for (const auto& tab : file.tabs) out.push_back(tab.id);
  return out;
}

TEST(TerminalTabFile, LoaderKeepsOnlyDecodableUserTabsWithIdAndAgent) {
  core::ManualClock clock;
  const std::string good = R"({"id":"a","kind":"user","agentId":"kivo","updatedAt":"2024-01-02T03:04:05+01:00"})";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> selected;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"not json", "{nope", std::nullopt, {}},
      {"array at the top", "[" + good + "]", std::nullopt, {}},
      {"empty object", "{}", std::nullopt, {}},
      {"selection trimmed", R"({"selectedTabId":"  a \n","tabs":[)" + good + "]}", "a", {"a"}},
      {"blank selection", R"({"selectedTabId":"  ","tabs":[]})", std::nullopt, {}},
      {"number selection", R"({"selectedTabId":7})", std::nullopt, {}},
      {"tabs not an array", R"({"tabs":{"id":"a"}})", std::nullopt, {}},
      {"entry rules",
       R"({"tabs":[)" + good +
           R"(,{"id":"b","kind":"user"},)"                                 // no agentId: blank, dropped
           R"({"id":"c","kind":"user","agentId":"  "},)"                   // blank agent
           R"({"id":" ","kind":"user","agentId":"kivo"},)"                 // blank id
           R"({"id":"d","kind":"agent-mirror","agentId":"kivo"},)"         // mirror
           R"({"id":"e","kind":"User","agentId":"kivo"},)"                 // wrong case
           R"({"id":"f","kind":"mirror","agentId":"kivo"},)"               // the create route's alias
           R"({"id":"g","id":"g","kind":"user","agentId":"kivo"},)"        // repeated key
           R"({"id":"h","kind":"user","agentId":"kivo","cwd":5},)"         // wrong type
           R"({"id":"i","kind":"user","agentId":"kivo","updatedAt":"x"},)"  // bad time
           R"({"kind":"user","agentId":"kivo"},)"                          // no id
           R"("text",)"
           R"({"id":"j","kind":"user","agentId":"kivo","extra":1,"tovrinSessionId":""},)"
           R"({"id":"a","kind":"user","agentId":"other"}]})",
       std::nullopt,
       {"a", "j", "a"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto path = dir.write("tabs.json", c.text);
    TerminalTabsFile file = load_terminal_tabs_file(path, clock);
    EXPECT_EQ(file.selected_tab_id, c.selected) << c.name;
    EXPECT_EQ(ids_of(file), c.ids) << c.name;
  }
  EXPECT_TRUE(load_terminal_tabs_file(dir.path() / "missing.json", clock).tabs.empty());

  auto path = dir.write("tabs.json", R"({"tabs":[)" + good +
                                         R"(,{"id":"j","kind":"user","agentId":"kivo","tovrinSessionId":""},)"
                                         R"({"id":"k","kind":"user","agentId":"kivo"}]})");
  clock.advance(std::chrono::hours(3));
  TerminalTabsFile file = load_terminal_tabs_file(path, clock);
  ASSERT_EQ(file.tabs.size(), 3u);
  EXPECT_EQ(core::format_rfc3339(file.tabs[0].updated_at), "2024-01-02T02:04:05Z");
  EXPECT_EQ(file.tabs[1].tovrin_session_id, std::optional<std::string>(""));
  EXPECT_EQ(file.tabs[2].tovrin_session_id, std::nullopt);
  EXPECT_EQ(file.tabs[2].updated_at.time_point(), clock.wall_now()) << "a missing time is the load's";
}

TEST(TerminalTabFile, EmptyFileIsExactAndPrivate) {
  core::ManualClock clock;
  TempDir dir;
  const auto path = dir.path() / "sub" / "terminal-tabs.json";
  ::umask(022);
  ASSERT_TRUE(write_terminal_tabs_file(path, {}, std::nullopt, std::nullopt, clock));
  EXPECT_EQ(read_all(path), "{\n  \"selectedTabId\": null,\n  \"tabs\": []\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  TerminalTabMeta tab = store_tab("tab_1");
  tab.tovrin_session_id = "s1";
  tab.updated_at.nanos = 500'000'000;
  ASSERT_TRUE(write_terminal_tabs_file(path, {tab}, "tab_1", std::nullopt, clock));
  EXPECT_EQ(read_all(path),
            "{\n  \"selectedTabId\": \"tab_1\",\n  \"tabs\": [\n    {\n      \"id\": \"tab_1\",\n"
            "      \"kind\": \"user\",\n      \"agentId\": \"kivo\",\n      \"tovrinSessionId\": \"s1\",\n"
            "      \"cwd\": \"/home/op/.tovrin\",\n      \"scrollback\": \"line\\r\\n\",\n"
            "      \"updatedAt\": \"2023-11-14T22:13:20.500Z\"\n    }\n  ]\n}");
}

TEST(TerminalTabFile, PersistMergesLiveAndStoredTabsAndPicksTheSelection) {
  core::ManualClock clock;
  struct Case {
    const char* name;
    std::vector<TerminalTabMeta> live;
    std::optional<std::string> live_selected;
    std::optional<std::string> excluded;
    std::optional<std::string> stored_selected;
    std::vector<std::string> ids;
    std::optional<std::string> selected;
  };
  const std::vector<Case> cases = {
      {"live first, stored after, live selection", {store_tab("A")}, "A", std::nullopt, "B", {"A", "B"}, "A"},
      {"stale live selection falls back to the file's", {store_tab("A")}, "Z", std::nullopt, "B", {"A", "B"}, "B"},
      {"closing excludes the stored copy", {}, std::nullopt, "A", "A", {"B"}, std::nullopt},
      {"mirrors are never written", {store_tab("M", TerminalTabKind::kAgentMirror)}, "M", std::nullopt, std::nullopt,
       {"A", "B"}, std::nullopt},
      {"a live tab replaces its stored copy", {store_tab("B")}, std::nullopt, std::nullopt, "B", {"B", "A"}, "B"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "terminal-tabs.json";
    ASSERT_TRUE(write_terminal_tabs_file(path, {store_tab("A"), store_tab("B")}, c.stored_selected, std::nullopt, clock));
    ASSERT_TRUE(write_terminal_tabs_file(path, c.live, c.live_selected, c.excluded, clock)) << c.name;
    TerminalTabsFile file = load_terminal_tabs_file(path, clock);
    EXPECT_EQ(ids_of(file), c.ids) << c.name;
    EXPECT_EQ(file.selected_tab_id, c.selected) << c.name;
  }
}

TEST(TerminalTabFile, WriteFailureNamesTheError) {
  core::ManualClock clock;
  TempDir dir;
  dir.write("file", "x");
  auto written = write_terminal_tabs_file(dir.path() / "file" / "tabs.json", {}, std::nullopt, std::nullopt, clock);
  ASSERT_FALSE(written);
  EXPECT_EQ(ombrel::terminals::kTerminalsErrors.status(written.error().code), 500);
  EXPECT_TRUE(written.error().message.starts_with("failed to persist terminal tabs: ")) << written.error().message;
}

TEST(TerminalTabFile, PathComesFromTheVariableWhenNotBlank) {
  std::map<std::string, std::string> vars;
  core::EnvLookup env = [&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(api::terminal_tabs_path(env, "/d"), "/d/terminal-tabs.json");
  vars["OMBREL_TERMINAL_TABS_PATH"] = " \t ";
  EXPECT_EQ(api::terminal_tabs_path(env, "/d"), "/d/terminal-tabs.json");
  vars["OMBREL_TERMINAL_TABS_PATH"] = " rel/tabs.json ";
  EXPECT_EQ(api::terminal_tabs_path(env, "/d"), "rel/tabs.json");
}

TerminalSessionPtr live_tab(TerminalTabRegistry& registry, TerminalTabMeta meta) {
  TerminalSessionState state;
  state.meta = std::move(meta);
  state.status = "running";
  auto session = std::make_shared<TerminalSession>(std::move(state));
  EXPECT_TRUE(register_terminal_session(registry, session));
  return session;
}

TerminalTabMeta tab_with(std::string id, std::size_t scrollback, char fill) {
  TerminalTabMeta meta = store_tab(std::move(id));
  meta.scrollback.assign(scrollback, fill);
  return meta;
}

// Saves through a registry remember what they wrote; every save must still
// write exactly what merging the live tabs with the file on disk gives, as
// scrollbacks grow and shrink, tabs end, and someone else rewrites the file.
TEST(TerminalTabFile, RegistrySavesMatchTheLiveTabsAndTheFileOnDisk) {
  core::ManualClock clock;
  TempDir dir;
  const auto path = dir.path() / "terminal-tabs.json";
  TerminalTabRegistry registry;
  auto saved_as = [&](std::vector<TerminalTabMeta> tabs, std::optional<std::string> selected) {
    TerminalTabsFile expected{std::move(selected), std::move(tabs)};
    EXPECT_TRUE(persist_terminal_tabs(registry, path, clock));
    return read_all(path) == serialize_terminal_tabs_file(expected);
  };
  auto a = live_tab(registry, tab_with("A", 5000, 'a'));
  live_tab(registry, store_tab("M", TerminalTabKind::kAgentMirror));
  auto b = live_tab(registry, tab_with("B", 3000, 'b'));
  registry.selected.run([](std::optional<std::string>& s) { s = "B"; });
  EXPECT_TRUE(saved_as({tab_with("A", 5000, 'a'), tab_with("B", 3000, 'b')}, "B"));

  // B ends (its last save is what stays); A's scrollback grows, then shrinks.
  b->state.run([](TerminalSessionState& st) { st.meta.scrollback = "later, never saved"; });
  ASSERT_TRUE(unregister_terminal_session(registry, "B"));
  a->state.run([](TerminalSessionState& st) { st.meta.scrollback.assign(9000, 'x'); });
  EXPECT_TRUE(saved_as({tab_with("A", 9000, 'x'), tab_with("B", 3000, 'b')}, "B"));
  a->state.run([](TerminalSessionState& st) { st.meta.scrollback = "y"; });
  EXPECT_TRUE(saved_as({tab_with("A", 1, 'y'), tab_with("B", 3000, 'b')}, "B"));

  // Another writer replaces the file: B is gone from it, C and its selection
  // arrive, and the next save keeps what the file now says.
  TerminalTabsFile other{"C", {tab_with("C", 10, 'c')}};
  ASSERT_TRUE(core::write_file_atomic(path, serialize_terminal_tabs_file(other), 0600));
  registry.selected.run([](std::optional<std::string>& s) { s.reset(); });
  EXPECT_TRUE(saved_as({tab_with("A", 1, 'y'), tab_with("C", 10, 'c')}, "C"));

  // A rewrite in place (same file, other text) is seen too.
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << serialize_terminal_tabs_file(TerminalTabsFile{std::nullopt, {tab_with("D", 4, 'd')}});
  }
  EXPECT_TRUE(saved_as({tab_with("A", 1, 'y'), tab_with("D", 4, 'd')}, std::nullopt));

  ASSERT_TRUE(persist_terminal_tabs_excluding(registry, path, "D", clock));
  EXPECT_EQ(read_all(path), serialize_terminal_tabs_file(TerminalTabsFile{std::nullopt, {tab_with("A", 1, 'y')}}));
}

TEST(TerminalTabFile, ConcurrentPersistsNeverLeaveAnUnloadableFile) {
  core::ManualClock clock;
  TempDir dir;
  const auto path = dir.path() / "terminal-tabs.json";
  TerminalTabRegistry registry;
  for (int i = 0; i < 4; ++i) {
    TerminalSessionState state;
    state.meta = store_tab("tab_" + std::to_string(i));
    state.meta.scrollback.assign(60000, static_cast<char>('a' + i));
    state.status = "running";
    auto session = std::make_shared<TerminalSession>(std::move(state));
    ASSERT_TRUE(register_terminal_session(registry, session));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bad_loads{0};
  std::thread reader([&] {
    while (!stop) {
      if (std::filesystem::exists(path) && load_terminal_tabs_file(path, clock).tabs.size() != 4) ++bad_loads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!persist_terminal_tabs(registry, path, clock)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_loads, 0);
  EXPECT_EQ(load_terminal_tabs_file(path, clock).tabs.size(), 4u);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "terminal-tabs.json") << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace ombrel::terminals
