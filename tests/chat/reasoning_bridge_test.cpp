// The reasoning bridge on disk: names, the configuration rewrite, links into
// the real profile, the stale sweep and removal that never follow a link, and
// the local date text.

#include "chat/launch/reasoning_bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <map>

#include "chat/route_errors.hpp"
#include "core/files/fs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every entry under `root` (links as their targets' text, files as bytes,
// folders as a mark) without following links, for byte-identical checks.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      std::ifstream f(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(f), {});
    }
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<std::string> texts(const YAML::Node& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.as<std::string>());
  return out;
}

YAML::Node rewritten(const std::string& text, const ReasoningBridgeInputs& inputs, std::string* error = nullptr) {
  YAML::Node config = text.empty() ? YAML::Node(YAML::NodeType::Map) : YAML::Load(text);
  auto refused = rewrite_bridge_config(config, inputs, std::time(nullptr));
  if (error) *error = refused.value_or("");
  return config;
}

TEST(ReasoningBridgeNames, SanitisedProfileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"team alpha/\xce\xb2", "team_alpha__"}, {"", ""}, {"Research-2", "Research-2"}, {"a.b_c", "a_b_c"},
      {"\xf0\x9f\x98\x80x", "_x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_bridge_profile_name(in), out) << in;
}

TEST(ReasoningBridgeDate, LocalDateFollowsTz) {
  test::ScopedEnv env;
  const std::time_t at = 1797096600;  // 2026-12-12T17:30:00Z
  const std::pair<const char*, const char*> cases[] = {
      {"CET-1", "Saturday, December 12, 2026, 6:30 PM (UTC+01:00)"},
      {"UTC0", "Saturday, December 12, 2026, 5:30 PM (UTC+00:00)"},
      {"<-0330>3:30", "Saturday, December 12, 2026, 2:00 PM (UTC-03:30)"},
      {"<+1030>-10:30", "Sunday, December 13, 2026, 4:00 AM (UTC+10:30)"},
      {"<+0630>-6:30", "Sunday, December 13, 2026, 12:00 AM (UTC+06:30)"},
  };
  for (const auto& [tz, text] : cases) {
    env.set("TZ", tz);
    EXPECT_EQ(format_local_date_text(at), text) << tz;
  }
}

TEST(ReasoningBridgeConfig, RewriteTable) {
  ReasoningBridgeInputs plain;
  ReasoningBridgeInputs voice;
  voice.quick_conversations = true;
  voice.native_image_input = true;
  voice.request_note = "Speak briefly.  ";

  std::string error;
  // No configuration at all: only the plugin keys.
  auto bare = rewritten("", plain);
  EXPECT_EQ(texts(bare["plugins"]["enabled"]), std::vector<std::string>{"ombrel-stream-bridge"});
  EXPECT_TRUE(bare["plugins"]["stream_reasoning_deltas"].as<bool>());
  EXPECT_FALSE(bare["plugins"]["entries"]["ombrel-stream-bridge"]["settings"]["quick_conversations"].as<bool>());
  EXPECT_FALSE(bare["plugins"]["entries"]["ombrel-stream-bridge"]["settings"]["request_note"].IsDefined());
  EXPECT_FALSE(bare["agent"].IsDefined());
  EXPECT_FALSE(bare["mcp_single_query_discovery_timeout"].IsDefined());

  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"plugins: [a]\n", "Tovrin plugins config must be a YAML mapping"},
           {"plugins:\n  enabled: ombrel-stream-bridge\n", "Tovrin plugins.enabled must be a YAML list"}}) {
    rewritten(text, plain, &error);
    EXPECT_EQ(error, message) << text;
  }

  // Present entries are kept; wrong kinds under entries are replaced.
  auto kept = rewritten(
      "model: m1\nplugins:\n  enabled: [other, ombrel-stream-bridge]\n  entries: 5\n"
      "agent:\n  disabled_toolsets: [browser, shell]\nmcp_single_query_discovery_timeout: 0.8\n",
      voice, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(kept["model"].as<std::string>(), "m1");
  EXPECT_EQ(texts(kept["plugins"]["enabled"]), (std::vector<std::string>{"other", "ombrel-stream-bridge"}));
  const auto settings = kept["plugins"]["entries"]["ombrel-stream-bridge"]["settings"];
  EXPECT_TRUE(settings["quick_conversations"].as<bool>());
  const auto note = settings["request_note"].as<std::string>();
  EXPECT_TRUE(note.starts_with("Current date and time: ")) << note;
  EXPECT_TRUE(note.ends_with("). Speak briefly.")) << note;
  EXPECT_EQ(kept["agent"]["image_input_mode"].as<std::string>(), "native");
  EXPECT_EQ(texts(kept["agent"]["disabled_toolsets"]),
            (std::vector<std::string>{"browser", "shell", "a2a", "computer_use", "image_gen", "connections"}));
  EXPECT_EQ(kept["mcp_single_query_discovery_timeout"].as<std::string>(), "0.8");

  ReasoningBridgeInputs empty_note;
  empty_note.request_note = "";
  for (const char* timeout : {"3", "\"1\"", "0", "-1", "true", "x"}) {
    auto c = rewritten(std::string("mcp_single_query_discovery_timeout: ") + timeout + "\n", empty_note);
    EXPECT_EQ(c["mcp_single_query_discovery_timeout"].as<std::string>(), "1.5") << timeout;
    EXPECT_TRUE(c["plugins"]["entries"]["ombrel-stream-bridge"]["settings"]["request_note"].as<std::string>().ends_with(")."));
    EXPECT_FALSE(c["agent"]["image_input_mode"].IsDefined());
  }
  auto kept_timeout = rewritten("mcp_single_query_discovery_timeout: 1.5\n", empty_note);
  EXPECT_EQ(kept_timeout["mcp_single_query_discovery_timeout"].as<std::string>(), "1.5");
}

class ReasoningBridgeDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.mkdir("home/.tovrin");
    profile_ = dir_.mkdir("home/.tovrin/profiles/research");
    dir_.write("home/.tovrin/profiles/research/SOUL.md", "soul\n");
    dir_.write("home/.tovrin/profiles/research/sessions/s1.json", "{}");
    dir_.write("home/.tovrin/profiles/research/config.yaml", "model: m1\n");
    dir_.write("home/.tovrin/profiles/research/plugins/mine/plugin.yaml", "name: mine\n");
    dir_.write("home/.tovrin/profiles/research/plugins/ombrel-stream-bridge/__init__.py", "old = True\n");
    dir_.write("home/.tovrin/config.yaml", "model: root\n");
    dir_.write("home/.tovrin/state.db", "db");
    outside_ = dir_.write("outside/keep.txt", "keep");
  }

  ReasoningBridgeInputs inputs(const fs::path& home, std::string profile) const {
    ReasoningBridgeInputs in;
    in.agent_root = root_;
    in.profile_home = home;
    in.profile_name = std::move(profile);
    in.run_id = "r1";
    return in;
  }

  test::TempDir dir_;
  fs::path root_;
  fs::path profile_;
  fs::path outside_;
};

TEST_F(ReasoningBridgeDisk, LayoutLinksAndRemoval) {
  const auto before = snapshot(root_);
  auto bridge = setup_reasoning_bridge(inputs(profile_, "research"), ombrel::core::real_clock());
  ASSERT_TRUE(bridge.has_value()) << bridge.error().message;
  EXPECT_EQ(bridge->root.parent_path(), root_ / ".ombrel-bridges");
  EXPECT_EQ(bridge->home, bridge->root / "profiles" / "research");
  EXPECT_EQ(bridge->event_file, bridge->root / "reasoning-r1.jsonl");
  EXPECT_EQ(mode_of(root_ / ".ombrel-bridges"), 0700u);
  EXPECT_EQ(mode_of(bridge->root), 0700u);
  EXPECT_EQ(mode_of(bridge->home), 0700u);
  EXPECT_EQ(mode_of(bridge->event_file), 0600u);
  EXPECT_EQ(fs::file_size(bridge->event_file), 0u);
  EXPECT_EQ(mode_of(bridge->home / "config.yaml"), 0600u);
  EXPECT_EQ(fs::read_symlink(bridge->home / "SOUL.md"), profile_ / "SOUL.md");
  EXPECT_EQ(fs::read_symlink(bridge->home / "sessions"), profile_ / "sessions");
  EXPECT_EQ(fs::read_symlink(bridge->home / "plugins" / "mine"), profile_ / "plugins" / "mine");
  EXPECT_FALSE(fs::is_symlink(bridge->home / "plugins" / "ombrel-stream-bridge"));
  EXPECT_FALSE(fs::is_symlink(bridge->home / "config.yaml"));
  auto config = YAML::LoadFile((bridge->home / "config.yaml").string());
  EXPECT_EQ(config["model"].as<std::string>(), "m1");
  std::ifstream init(bridge->home / "plugins" / "ombrel-stream-bridge" / "__init__.py");
  const std::string module((std::istreambuf_iterator<char>(init)), {});
  EXPECT_EQ(module, stream_bridge_module());
  EXPECT_NE(module.find("QUICK_CONVERSATIONS_GUIDANCE = ("), std::string::npos);
  std::ifstream manifest(bridge->home / "plugins" / "ombrel-stream-bridge" / "plugin.yaml");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(manifest)), {}), stream_bridge_manifest());

  // A link planted in the bridge to a folder outside: removal takes the link
  // only.
  fs::create_directory_symlink(outside_.parent_path(), bridge->root / "planted");
  remove_reasoning_bridge(*bridge);
  EXPECT_FALSE(fs::exists(bridge->root));
  EXPECT_TRUE(fs::exists(outside_));
  auto after = snapshot(root_);
  after.erase(".ombrel-bridges");
  EXPECT_EQ(after, before);
}

TEST_F(ReasoningBridgeDisk, RootProfileNeverLinksTheBridgesFolder) {
  const auto before = snapshot(root_);
  auto bridge = setup_reasoning_bridge(inputs(root_, "default"), ombrel::core::real_clock());
  ASSERT_TRUE(bridge.has_value()) << bridge.error().message;
  EXPECT_EQ(bridge->home, bridge->root / "profiles" / "default");
  EXPECT_EQ(fs::symlink_status(bridge->home / ".ombrel-bridges").type(), fs::file_type::not_found);
  EXPECT_EQ(fs::read_symlink(bridge->home / "profiles"), root_ / "profiles");
  EXPECT_EQ(YAML::LoadFile((bridge->home / "config.yaml").string())["model"].as<std::string>(), "root");
  remove_reasoning_bridge(*bridge);
  auto after = snapshot(root_);
  after.erase(".ombrel-bridges");
  EXPECT_EQ(after, before);
}

TEST_F(ReasoningBridgeDisk, StaleSweepByAgeWithoutFollowingLinks) {
  const fs::path bridges = dir_.mkdir("home/.tovrin/.ombrel-bridges");
  const auto now = std::chrono::system_clock::now();
  const fs::path old_one = dir_.mkdir("home/.tovrin/.ombrel-bridges/old");
  fs::create_directory_symlink(outside_.parent_path(), old_one / "out");
  fs::create_directory_symlink(profile_, old_one / "profile");
  const fs::path young = dir_.mkdir("home/.tovrin/.ombrel-bridges/young");
  const fs::path future = dir_.mkdir("home/.tovrin/.ombrel-bridges/future");
  const fs::path link = bridges / "link";
  fs::create_directory_symlink(outside_.parent_path(), link);
  set_mtime(old_one, now - 86401s);
  set_mtime(young, now - 80000s);
  set_mtime(future, now + 3600s);
  set_mtime(link, now - 90000s);
  const auto before = snapshot(profile_);

  auto bridge = setup_reasoning_bridge(inputs(profile_, "research"), ombrel::core::real_clock());
  ASSERT_TRUE(bridge.has_value()) << bridge.error().message;
  EXPECT_FALSE(fs::exists(old_one));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::exists(outside_));
  EXPECT_EQ(snapshot(profile_), before);

  // Exactly a day is not stale; a nanosecond more is.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  set_mtime(young, t);
  sweep_stale_bridges(root_, t + 86400s);
  EXPECT_TRUE(fs::exists(young));
  sweep_stale_bridges(root_, t + 86400s + 1ns);
  EXPECT_FALSE(fs::exists(young));
}

TEST_F(ReasoningBridgeDisk, NoSweepWhenTheBridgesFolderIsALink) {
  const fs::path elsewhere = dir_.mkdir("elsewhere");
  const fs::path stale = dir_.mkdir("elsewhere/stale");
  set_mtime(stale, std::chrono::system_clock::now() - 100000s);
  fs::create_directory_symlink(elsewhere, root_ / ".ombrel-bridges");
  sweep_stale_bridges(root_, std::chrono::system_clock::now());
  EXPECT_TRUE(fs::exists(stale));
}

TEST_F(ReasoningBridgeDisk, FailuresAndTheirTexts) {
  dir_.write("home/.tovrin/profiles/listy/config.yaml", "- a\n");
  dir_.write("home/.tovrin/profiles/empty/config.yaml", "");
  dir_.write("home/.tovrin/profiles/broken/config.yaml", "a: [1\n");
  dir_.mkdir("home/.tovrin/profiles/none");
  const std::pair<const char*, std::string> cases[] = {
      {"listy", "Tovrin profile config must be a YAML mapping"},
      {"empty", "Tovrin profile config must be a YAML mapping"},
      {"broken", "Unable to parse Tovrin profile config for reasoning bridge: "},
      {"missing", "Unable to inspect Tovrin profile for reasoning bridge: No such file or directory (os error 2)"},
  };
  for (const auto& [name, text] : cases) {
    auto r = setup_reasoning_bridge(inputs(root_ / "profiles" / name, name), ombrel::core::real_clock());
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(chat::kChatErrors.status(r.error().code), 500);
    EXPECT_TRUE(r.error().message.starts_with(text)) << r.error().message;
  }
  auto none = setup_reasoning_bridge(inputs(root_ / "profiles" / "none", "none"), ombrel::core::real_clock());
  ASSERT_TRUE(none.has_value());
  auto in = inputs(profile_, "research");
  in.run_id = "../escape";
  auto escape = setup_reasoning_bridge(in, ombrel::core::real_clock());
  ASSERT_FALSE(escape.has_value());
  EXPECT_EQ(escape.error().message, "Unable to create Tovrin reasoning event stream: Invalid argument (os error 22)");
}

}  // namespace
}  // namespace ombrel::chat
