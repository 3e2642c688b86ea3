#include "runs/launch/disk_preflight.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http/error_status.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::runs {
namespace {

namespace fs = std::filesystem;

TEST(DiskPreflight, ReadsTheAvailableColumnOfTheLastLine) {
  const std::string header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  struct Case {
    std::string output;
    std::optional<std::uint64_t> kib;
  };
  const std::vector<Case> cases = {
      {header + "/dev/sda1 1000 10 262143 1% /\n", 262143},
      {header + "/dev/sda1 1000 10 262144 1% /", 262144},
      {header + "/dev/sda1 1000 10 +77 1% /\r\n", 77},
      {header + "/dev/sda1\t1000  10\t 5 1% /home\n", 5},
      {header + "/dev/sda1 1000 10\n", std::nullopt},
      {header + "/dev/sda1 1000 10 -5 1% /\n", std::nullopt},
      {header + "/dev/sda1 1000 10 12k 1% /\n", std::nullopt},
      {header + "/dev/sda1 1000 10 + 1% /\n", std::nullopt},
      {header + "/dev/sda1 1000 10 99999999999999999999999 1% /\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_df_available_kib(c.output), c.kib) << c.output;
}

class DiskCheck : public ::testing::Test {
 protected:
  // A "df" that logs the folder it was asked about and prints the free KiB
  // this test chose for it (the default when none).
  std::string make_df(const std::string& body) {
    const fs::path script = dir.write("df", "#!/bin/sh\necho \"$2\" >> " + log().string() + "\n" + body);
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  static std::string df_line(const std::string& kib) {
    return "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'\necho \"/dev/x 1 1 " + kib +
           " 1% $2\"\n";
  }
  fs::path log() const { return dir.path() / "calls.log"; }
  std::string calls() const {
    std::ifstream in(log());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  core::Result<void> check(std::vector<std::string> folders, DiskCheckOptions options) {
    return test::run_sync(check_disk_space(folders, std::move(options)));
  }

  test::TempDir dir;
};

TEST_F(DiskCheck, BelowTheThresholdRefusesWithTheFreeMibAndTheFolder) {
  DiskCheckOptions options;
  options.program = make_df(df_line("262143"));
  const auto result = check({"/home/op", "/home/op/.tovrin"}, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(http::common_error_statuses.status(result.error().code), 500);
  EXPECT_EQ(result.error().message,
            "Preflight failed: only 255 MiB free at /home/op. Ombrel did not start the agent because low disk can "
            "leave chats stuck without a persisted response.");
  // The first low folder ends the check: the profile home is not measured.
  EXPECT_EQ(calls(), "/home/op\n");
}

TEST_F(DiskCheck, ExactlyTheThresholdPassesAndEveryFolderIsMeasured) {
  DiskCheckOptions options;
  options.program = make_df(df_line("262144"));
  EXPECT_TRUE(check({"/a", "/b"}, options).has_value());
  EXPECT_EQ(calls(), "/a\n/b\n");
}

TEST_F(DiskCheck, OnlyTheSecondFolderLowNamesIt) {
  DiskCheckOptions options;
  options.program = make_df("if [ \"$2\" = /b ]; then kib=2048; else kib=999999; fi\n" + df_line("$kib"));
  const auto result = check({"/a", "/b"}, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("only 2 MiB free at /b."), std::string::npos);
}

TEST_F(DiskCheck, FoldersThatCannotBeMeasuredAreSkipped) {
  DiskCheckOptions missing;
  missing.program = (dir.path() / "no-such-df").string();
  EXPECT_TRUE(check({"/a"}, missing).has_value());

  DiskCheckOptions failing;
  failing.program = make_df(df_line("1") + "exit 1\n");
  EXPECT_TRUE(check({"/a"}, failing).has_value());

  // A flood past the output bound is not read as a measurement.
  DiskCheckOptions flood;
  flood.program = make_df("head -c 70000 /dev/zero | tr '\\0' 'x'\n" + df_line("1"));
  EXPECT_TRUE(check({"/a"}, flood).has_value());
}

TEST_F(DiskCheck, AHungDfIsStoppedAtTheDeadlineAndSkipped) {
  DiskCheckOptions options;
  options.program = make_df("exec sleep 30\n");
  options.deadline = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(check({"/a"}, options).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace ombrel::runs
