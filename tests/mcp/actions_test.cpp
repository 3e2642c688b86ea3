// The command center's action: the config.yaml edit as a table read back by
// the platform's own YAML loader, the file replacement and its locks on real
// files, then the route's plan consumption and refusals over the stand-in.

#include "mcp/routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tovrin/files/config_file.hpp"
#include "core/env/env.hpp"
#include "core/files/fs.hpp"
#include "http/request.hpp"
#include "mcp/route_errors.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/faulty_file_system.hpp"
#include "support/layout.hpp"
#include "support/scoped_file_system.hpp"
#include "support/wait.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::mcp {
namespace {

namespace ft = test::fake_tovrin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using records::McpOperation;
using records::McpTransportType;

records::McpEntryTransport stdio(std::string command, std::vector<std::string> args) {
  return {McpTransportType::stdio, std::move(command), std::move(args), std::nullopt};
}
records::McpEntryTransport http_transport(std::string url) {
  return {McpTransportType::http, std::nullopt, {}, std::move(url)};
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The platform's reading of `text`, through a file in `dir`.
OJson platform_reads(const fs::path& dir, const std::string& text) {
  const auto file = dir / "probe.yaml";
  put(file, text);
  return ft::read_yaml(file);
}

class McpConfigEdit : public ::testing::Test {
 protected:
  McpConfigEdit() : dir_(fs::path(::testing::TempDir()) / ("mcp-edit-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~McpConfigEdit() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(McpConfigEdit, TableReadBackByThePlatform) {
  const auto gh = stdio("npx", {"-y", "gh"});
  const auto web = http_transport("https://mcp.example.test/x");
  struct Case {
    std::string what;
    std::string text;
    McpOperation op;
    std::string server;
    records::McpEntryTransport transport;
    int status;     // 200: `servers` is what the platform reads under mcp_servers
    OJson servers;  // or the error message
  };
  const std::vector<Case> cases = {
      {"install http without mcp_servers", "model: {default: m}\n# note\nz: 1\n", McpOperation::install, "web", web,
       200, OJson::parse(R"({"web":{"enabled":true,"url":"https://mcp.example.test/x"}})")},
      {"install stdio, empty args", "mcp_servers: {}\n", McpOperation::install, "bare", stdio("uvx", {}), 200,
       OJson::parse(R"({"bare":{"enabled":true,"command":"uvx","args":[]}})")},
      {"install over anything", "mcp_servers:\n  gh:\n", McpOperation::install, "gh", gh, 409,
       "MCP server is already installed"},
      {"install stdio without command", "mcp_servers: {}\n", McpOperation::install, "x",
       records::McpEntryTransport{McpTransportType::stdio, std::nullopt, {}, std::nullopt}, 409,
       "Approved MCP stdio transport is incomplete"},
      {"install http without url", "mcp_servers: {}\n", McpOperation::install, "x",
       records::McpEntryTransport{McpTransportType::http, std::nullopt, {}, std::nullopt}, 409,
       "Approved MCP HTTP transport is incomplete"},
      {"install unknown kind", "mcp_servers: {}\n", McpOperation::install, "x", records::McpEntryTransport{}, 409,
       "Approved MCP transport is unsupported"},
      {"sequence mcp_servers", "mcp_servers: [gh]\n", McpOperation::install, "gh", gh, 409,
       "MCP server configuration is malformed"},
      {"root not a mapping", "- a\n", McpOperation::install, "gh", gh, 409, "MCP configuration is malformed"},
      {"empty file", "", McpOperation::install, "gh", gh, 409, "MCP configuration is malformed"},
      {"not YAML", "a: [\n", McpOperation::install, "gh", gh, 409, "MCP configuration is malformed"},
      {"enable missing", "mcp_servers: {}\n", McpOperation::enable, "gh", gh, 404,
       "MCP server must already be installed from the approved catalog"},
      {"enable scalar entry", "mcp_servers: {gh: on}\n", McpOperation::enable, "gh", gh, 404,
       "MCP server must already be installed from the approved catalog"},
      {"args one longer", "mcp_servers: {gh: {command: npx, args: [-y, gh, x]}}\n", McpOperation::enable, "gh", gh,
       409, "Configured MCP server transport does not exactly match the approved catalog"},
      {"args missing, none in catalogue", "mcp_servers: {bare: {command: uvx}}\n", McpOperation::enable, "bare",
       stdio("uvx", {}), 409, "Configured MCP server transport does not exactly match the approved catalog"},
      {"stdio with url", "mcp_servers: {gh: {command: npx, args: [-y, gh], url: u}}\n", McpOperation::enable, "gh",
       gh, 409, "Configured MCP server transport does not exactly match the approved catalog"},
      {"http with command", "mcp_servers: {web: {url: 'https://mcp.example.test/x', command: c}}\n",
       McpOperation::enable, "web", web, 409,
       "Configured MCP server transport does not exactly match the approved catalog"},
      {"disable appends enabled", "mcp_servers:\n  gh: {command: npx, args: [-y, gh], env: {A: '1'}}\n",
       McpOperation::disable, "gh", gh, 200,
       OJson::parse(R"({"gh":{"command":"npx","args":["-y","gh"],"env":{"A":"1"},"enabled":false}})")},
      {"enable in place", "mcp_servers:\n  web: {enabled: false, url: \"https://mcp.example.test/x\", timeout: 5}\n",
       McpOperation::enable, "web", web, 200,
       OJson::parse(R"({"web":{"enabled":true,"url":"https://mcp.example.test/x","timeout":5}})")},
      {"tagged entry looked through", "mcp_servers: !!map\n  gh: !!map {command: !!str npx, args: [-y, gh]}\n",
       McpOperation::disable, "gh", gh, 200,
       OJson::parse(R"({"gh":{"command":"npx","args":["-y","gh"],"enabled":false}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto edited = edit_mcp_config_text(c.text, c.op, c.server, c.transport);
    if (c.status != 200) {
      ASSERT_FALSE(edited);
      EXPECT_EQ(kMcpErrors.status(edited.error().code), c.status);
      EXPECT_EQ(edited.error().message, c.servers.get<std::string>());
      continue;
    }
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_EQ(edited->find('#'), std::string::npos) << *edited;
    auto before = platform_reads(dir_, c.text);
    auto after = platform_reads(dir_, *edited);
    EXPECT_EQ(after["mcp_servers"], c.servers) << *edited;
    // Every other root key keeps its value and place; a new mcp_servers is last.
    if (!before.contains("mcp_servers")) EXPECT_EQ(std::prev(after.end()).key(), "mcp_servers");
    after.erase("mcp_servers");
    before.erase("mcp_servers");
    EXPECT_EQ(after.dump(), before.dump());
  }
}

TEST_F(McpConfigEdit, UntouchedValuesReadTheSame) {
  const std::string text =
      "quoted: \"123\"\nnumber: 123\nflag: yes\noctal: 0o17\nold_octal: 017\nday: 2024-01-01\n"
      "folded: >\n  one\n  two\nbase: &b {k: v, n: 1}\nref: *b\nmerged:\n  <<: *b\n  n: 2\nempty:\ntilde: ~\n"
      "mcp_servers:\n  gh: {command: npx, args: [\"-y\", gh], enabled: no}\n";
  auto edited = edit_mcp_config_text(text, McpOperation::enable, "gh", stdio("npx", {"-y", "gh"}));
  ASSERT_TRUE(edited) << edited.error().message;
  auto before = platform_reads(dir_, text);
  auto after = platform_reads(dir_, *edited);
  EXPECT_EQ(after["mcp_servers"]["gh"]["enabled"], true);
  after["mcp_servers"]["gh"].erase("enabled");
  before["mcp_servers"]["gh"].erase("enabled");
  EXPECT_EQ(after.dump(), before.dump()) << *edited;
  EXPECT_EQ(after["quoted"], "123");
  EXPECT_EQ(after["ref"], before["base"]);
}

TEST_F(McpConfigEdit, WriteBoundKeepsTheFile) {
  std::string text = "pad: \"" + std::string(262'144 - 200, 'x') + "\"\nmcp_servers: {}\n";
  auto fits = edit_mcp_config_text(text, McpOperation::install, "web", http_transport("https://a.test/"));
  ASSERT_TRUE(fits);
  EXPECT_LE(fits->size(), kMaxMcpConfigWriteBytes);
  const std::string longer_url = "https://a.test/" + std::string(262'145 - fits->size() + 15, 'u');
  auto over = edit_mcp_config_text(text, McpOperation::install, "web", http_transport(longer_url));
  ASSERT_FALSE(over);
  EXPECT_EQ(kMcpErrors.status(over.error().code), 413);
  EXPECT_EQ(over.error().message, "MCP configuration exceeds the bounded write limit");

  // Through the writer: the file stays byte-identical.
  put(dir_ / "config.yaml", text);
  McpConfigWriter writer;
  core::ManualClock clock;
  auto refused = apply_mcp_config_change(writer, dir_, "default", McpOperation::install, "web",
                                         http_transport(longer_url), {}, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kMcpErrors.status(refused.error().code), 413);
  EXPECT_EQ(slurp(dir_ / "config.yaml"), text);
}

// A writer's files under a fake agent home: "default" at the root, "work"
// under profiles/.
class McpConfigFiles : public McpConfigEdit {
 protected:
  McpConfigFiles() {
    fs::create_directories(dir_ / "profiles" / "work");
    put(dir_ / "config.yaml", kConfig);
    put(dir_ / "profiles" / "work" / "config.yaml", kConfig);
  }
  // Waits for the advisory lock on `clock`: the real one unless given.
  core::Result<std::string> disable(const std::string& profile, McpFileLockTiming timing = {},
                                    core::Clock* clock = nullptr) {
    return apply_mcp_config_change(writer_, dir_, profile, McpOperation::disable, "gh", stdio("npx", {"-y", "gh"}),
                                   timing, clock != nullptr ? *clock : core::real_clock());
  }
  static constexpr const char* kConfig = "model: m\nmcp_servers:\n  gh: {command: npx, args: [-y, gh]}\n";
  McpConfigWriter writer_;
};

std::vector<std::string> directory_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(McpConfigFiles, ReplacesTheProfileFileKeepingItsMode) {
  const auto work = dir_ / "profiles" / "work" / "config.yaml";
  ::chmod(work.c_str(), 0640);
  auto done = disable("work");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, "disabled");
  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ft::read_yaml(work)["mcp_servers"]["gh"]["enabled"], false);
  EXPECT_EQ(slurp(dir_ / "config.yaml"), kConfig);  // "default" is the root's file, untouched
  EXPECT_EQ(directory_names(work.parent_path()), (std::vector<std::string>{"config.yaml", "config.yaml.lock"}));
  struct stat lock {};
  ASSERT_EQ(::stat((work.parent_path() / "config.yaml.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);

  const auto files = mcp_profile_files(dir_, "default");
  EXPECT_EQ(files.config, dir_ / "config.yaml");
  EXPECT_EQ(files.lock, dir_ / "config.yaml.lock");
  EXPECT_TRUE(files.temp.filename().string().starts_with("config.yaml.om-"));
  EXPECT_EQ(files.temp.filename().string().size(), std::string("config.yaml.om-").size() + 36);

  auto missing = disable("gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(kMcpErrors.status(missing.error().code), 503);  // no profile folder for the lock file
  fs::create_directories(dir_ / "profiles" / "empty");
  auto unreadable = disable("empty");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(kMcpErrors.status(unreadable.error().code), 501);
  EXPECT_EQ(unreadable.error().message, "MCP configuration is unavailable for this profile");
}

TEST_F(McpConfigFiles, FailedRenameLeavesNoTemporary) {
  const auto work = dir_ / "profiles" / "work" / "config.yaml";
  test::FaultyFileSystem faulty;
  faulty.add({test::FsOp::rename, 1, EACCES});
  {
    test::ScopedFileSystem scoped(faulty);
    auto refused = disable("work");
    ASSERT_FALSE(refused);
    EXPECT_EQ(kMcpErrors.status(refused.error().code), 500);
    EXPECT_EQ(refused.error().message, "Could not persist MCP configuration safely");
  }
  EXPECT_TRUE(faulty.all_fired());
  EXPECT_EQ(slurp(work), kConfig);
  EXPECT_EQ(directory_names(work.parent_path()), (std::vector<std::string>{"config.yaml", "config.yaml.lock"}));
}

TEST_F(McpConfigFiles, FailedWriterSectionBreaksTheWriter) {
  ASSERT_TRUE(disable("work"));
  try {
    auto section = writer_.lock();
    throw std::runtime_error("fault while holding the writer");
  } catch (const std::runtime_error&) {
  }
  put(dir_ / "profiles" / "work" / "config.yaml", kConfig);
  auto refused = disable("work");
  ASSERT_FALSE(refused);
  EXPECT_EQ(kMcpErrors.status(refused.error().code), 503);
  EXPECT_EQ(refused.error().message, "MCP configuration writer unavailable");
  EXPECT_EQ(slurp(dir_ / "profiles" / "work" / "config.yaml"), kConfig);
}

// How many descriptors of this process name `path`.
int open_count(const fs::path& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec) == path) ++n;
  }
  return n;
}

TEST_F(McpConfigFiles, WaitsForTheAdvisoryLockWithinItsBound) {
  const auto work = dir_ / "profiles" / "work";
  {
    ft::FlockHolder held(work / "config.yaml.lock", 60s);
    core::ManualClock clock;
    auto refusing = std::async(std::launch::async, [&] { return disable("work", {200ms, 10ms}, &clock); });
    // Retried on the clock until the bound has passed.
    ASSERT_TRUE(test::wait_until([&] { return clock.sleeper_count() == 1; }));
    clock.advance(190ms);
    ASSERT_TRUE(test::wait_until([&] { return clock.sleeper_count() == 1; }));
    EXPECT_EQ(refusing.wait_for(0ms), std::future_status::timeout) << "still within the bound";
    clock.advance(10ms);
    auto refused = refusing.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(kMcpErrors.status(refused.error().code), 503);
    EXPECT_EQ(refused.error().message, "MCP configuration shared lock is unavailable");
    EXPECT_EQ(slurp(work / "config.yaml"), kConfig);
  }

  // Held by the platform while the action starts: it waits until the lock is
  // let go, and a second action on another profile waits behind it on the
  // process-wide writer.
  ft::FlockHolder held(work / "config.yaml.lock", 60s);
  auto first = std::async(std::launch::async, [&] { return disable("work", {60s, 5ms}); });
  // The lock file is opened under the writer: once it is open here, the first
  // action holds the writer and waits on the advisory lock.
  ASSERT_TRUE(test::wait_until([&] { return open_count(work / "config.yaml.lock") == 1; }));
  auto second = std::async(std::launch::async, [&] { return disable("default", {60s, 5ms}); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(slurp(dir_ / "config.yaml"), kConfig);
  EXPECT_EQ(slurp(work / "config.yaml"), kConfig);
  held.stop();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ft::read_yaml(work / "config.yaml")["mcp_servers"]["gh"]["enabled"], false);
  EXPECT_EQ(ft::read_yaml(dir_ / "config.yaml")["mcp_servers"]["gh"]["enabled"], false);
}

// A model-defaults write (read, render, replace under the per-path writer
// lock) racing an action: neither change is lost.
TEST_F(McpConfigFiles, ModelDefaultsWriteRacingAnActionKeepsBoth) {
  const auto work = dir_ / "profiles" / "work";
  std::optional<std::future<core::Result<std::string>>> action;
  {
    auto path_lock = tovrin::lock_platform_file(work / "config.yaml");
    const auto current = slurp(work / "config.yaml");
    auto rendered = tovrin::render_profile_model_route(current, {"openai", "gpt-5"}, {});
    ASSERT_TRUE(rendered) << rendered.error();
    action = std::async(std::launch::async, [&] { return disable("work", {60s, 5ms}); });
    ASSERT_TRUE(test::wait_until([&] { return open_count(work / "config.yaml.lock") == 1; }));
    std::this_thread::sleep_for(50ms);
    auto written = tovrin::write_profile_config_with_backup(work / "config.yaml", *rendered, {dir_.string(), core::real_clock(), core::file_system()});
    ASSERT_TRUE(written) << written.error();
  }
  auto done = action->get();
  ASSERT_TRUE(done) << done.error().message;
  const auto after = ft::read_yaml(work / "config.yaml");
  EXPECT_EQ(after["model"]["provider"], "openai");
  EXPECT_EQ(after["model"]["default"], "gpt-5");
  EXPECT_EQ(after["mcp_servers"]["gh"]["enabled"], false);
}

}  // namespace
}  // namespace ombrel::mcp
