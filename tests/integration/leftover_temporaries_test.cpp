// The temporaries of atomic writes that a crash cut short (the secrets file
// and its catalogue in the agent root, the tab file and the voice call
// record in the data folder) are gone after the next start, even one that
// is refused; nothing else in those folders is touched.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/child_process.hpp"
#include "support/server_launcher.hpp"
#include "support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LeftoverTemporaries, AStartRemovesTheWritersOwnEvenWhenItIsRefused) {
  ombrel::test::ServerLauncher holder;
  ASSERT_TRUE(holder.start()) << holder.child().err();
  ombrel::test::ServerLauncher second({{"OMBREL_API_PORT", std::to_string(holder.port())}});
  const fs::path data(second.data_dir());
  const fs::path agent_root = fs::path(second.home()) / ".tovrin";
  fs::create_directories(data);
  fs::create_directories(agent_root);
  for (const fs::path& dir : {data, agent_root}) fs::permissions(dir, fs::perms::owner_all);
  auto put = [](const fs::path& file) { std::ofstream(file) << "left by a crash"; };
  const std::string uuid = "0f8e4b1a-3c2d-4e5f-8a9b-0c1d2e3f4a5b";
  for (const char* name : {".terminal-tabs.json.tmp-0123456789abcdef", ".voice-active-calls.tmp-fedcba9876543210"}) {
    put(data / name);
  }
  for (const std::string& name : {"..env.ombrel." + uuid + ".tmp", ".secrets.catalog.json.ombrel." + uuid + ".tmp"}) {
    put(agent_root / name);
  }
  // The user's, though named much like them.
  const std::set<std::string> users_data = {".terminal-tabs.json.tmp-backup", "voice-active-calls.tmp-0123456789abcdef"};
  const std::set<std::string> users_root = {".env", "..env.ombrel.old.tmp", ".secrets.catalog.json.tmp-0123456789abcdef"};
  for (const auto& name : users_data) put(data / name);
  for (const auto& name : users_root) put(agent_root / name);

  ombrel::test::ChildProcess refused(ombrel::test::server_binary(), {}, second.env());
  auto status = refused.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1) << refused.err();
  EXPECT_NE(refused.err().find("cannot listen on"), std::string::npos) << refused.err();

  std::set<std::string> left_in_data;
  for (const auto& name : names_in(data)) {
    if (name.find("tmp") != std::string::npos) left_in_data.insert(name);
  }
  EXPECT_EQ(left_in_data, users_data);
  std::set<std::string> left_in_root;
  for (const auto& name : names_in(agent_root)) {
    if (name.find("tmp") != std::string::npos || name == ".env") left_in_root.insert(name);
  }
  EXPECT_EQ(left_in_root, users_root);
  holder.stop();
}

}  // namespace
