#include "auth/login/auth_log.hpp"

#include "auth_fixture.hpp"
#include "core/time/clock.hpp"
#include "core/diag.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <sys/stat.h>

namespace ombrel::auth {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AuthLogTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path log = dir.path() / "logs" / "auth.log";
  // 2023-11-14T22:13:20.5Z
  core::ManualClock clock{core::ManualClock::WallTime(std::chrono::milliseconds(1'700'000'000'500))};
  AuthLog writer{log, clock};
};

TEST_F(AuthLogTest, LineShape) {
  writer.write("logout", {{"provider", "password"}, {"b", 1}, {"a", nullptr}});
  EXPECT_EQ(slurp(log),
            R"({"event":"logout","fields":{"a":null,"b":1,"provider":"password"},"ts":"2023-11-14T22:13:20.500+00:00"})"
            "\n");
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(log.parent_path()) & 0700, 0700u) << "the folder is created";
}

TEST_F(AuthLogTest, SecretsAreRedacted) {
  writer.write("login_failure", {{"reason", "Bearer abcdefghijklmnop"}, {"cookie", "ombrel_session=x"}});
  auto line = nlohmann::json::parse(slurp(log));
  EXPECT_EQ(line["fields"]["cookie"], "[redacted]");
  EXPECT_EQ(line["fields"]["reason"].get<std::string>().find("abcdefghijklmnop"), std::string::npos);
}

TEST_F(AuthLogTest, OversizeLineIsReplaced) {
  writer.write("login_failure", {{"reason", std::string(1'048'576, 'a')}});
  auto line = nlohmann::json::parse(slurp(log));
  EXPECT_EQ(line["fields"], nlohmann::json::parse(R"({"oversize_redacted_record":true})"));
}

TEST_F(AuthLogTest, RotationBoundary) {
  // One line, then pad the file so that the next line lands exactly on 1 MiB.
  writer.write("logout", {{"provider", "x"}});
  const std::string one = slurp(log);
  const std::size_t line = one.size();
  {
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    out << std::string(kAuthLogMaxBytes - line, 'p');
  }
  writer.write("logout", {{"provider", "x"}});
  EXPECT_EQ(fs::file_size(log), kAuthLogMaxBytes) << "exactly 1 MiB stays";
  EXPECT_FALSE(fs::exists(auth_log_segment_path(log, 1)));
  writer.write("logout", {{"provider", "x"}});
  EXPECT_EQ(slurp(log), one) << "one more byte rotates; the new line is alone";
  EXPECT_EQ(fs::file_size(auth_log_segment_path(log, 1)), kAuthLogMaxBytes);
}

TEST_F(AuthLogTest, NineSegmentsAtMost) {
  fs::create_directories(log.parent_path());
  for (int n = 1; n <= 9; ++n) {
    std::ofstream(auth_log_segment_path(log, n)) << "segment " << n << "\n";
  }
  std::ofstream(log, std::ios::binary) << std::string(kAuthLogMaxBytes, 'x');
  writer.write("logout", {{"provider", "x"}});
  EXPECT_EQ(slurp(auth_log_segment_path(log, 9)), "segment 8\n");
  EXPECT_EQ(slurp(auth_log_segment_path(log, 2)), "segment 1\n");
  EXPECT_EQ(fs::file_size(auth_log_segment_path(log, 1)), kAuthLogMaxBytes);
  EXPECT_FALSE(fs::exists(auth_log_segment_path(log, 10)));
}

TEST_F(AuthLogTest, StartupTightensAndPrunes) {
  fs::create_directories(log.parent_path());
  for (const char* name : {"auth.log", "auth.log.3", "auth.log.10", "auth.log.42", "auth.log.old", "auth.log.5x",
                           "auth.log.9"}) {
    const fs::path p = log.parent_path() / name;
    std::ofstream(p) << "x";
    ::chmod(p.c_str(), 0644);
  }
  ASSERT_TRUE(secure_private_file_path(log));
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(auth_log_segment_path(log, 3)), 0600u);
  EXPECT_EQ(mode_of(auth_log_segment_path(log, 9)), 0600u);
  EXPECT_FALSE(fs::exists(log.parent_path() / "auth.log.10"));
  EXPECT_FALSE(fs::exists(log.parent_path() / "auth.log.42"));
  EXPECT_TRUE(fs::exists(log.parent_path() / "auth.log.old"));
  EXPECT_TRUE(fs::exists(log.parent_path() / "auth.log.5x"));
  // No folder yet: nothing to do, and no error.
  EXPECT_TRUE(secure_private_file_path(dir.path() / "absent" / "auth.log"));
}

TEST_F(AuthLogTest, UnwritableLogCountsWhatItDropsAndSaysSoRateLimited) {
  fs::create_directories(log.parent_path());
  fs::create_directory(log);  // a folder where the file should be
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) writer.write("logout", {{"provider", "x"}});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_directory(log));
  EXPECT_EQ(writer.dropped_lines(), 3u);
  // The first drop is reported at once; the next two wait for the interval.
  EXPECT_NE(err.find("[auth-log] dropped 1 line(s) since the last report (1 in all): "), std::string::npos) << err;
  EXPECT_EQ(err.find("[auth-log] dropped", err.find("[auth-log] dropped") + 1), std::string::npos) << err;
}

TEST(DropCounter, ReportsTheLinesDroppedSinceTheLastReport) {
  core::DropCounter counter("test-log", std::chrono::milliseconds(0));
  testing::internal::CaptureStderr();
  counter.dropped("disk full");
  counter.dropped("disk full");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[test-log] dropped 1 line(s) since the last report (2 in all): disk full"), std::string::npos)
      << err;
  EXPECT_EQ(counter.total(), 2u);
}

}  // namespace
}  // namespace ombrel::auth
