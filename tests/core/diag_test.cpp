#include "core/diag.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ombrel::core;

TEST(Diag, ValueQuoting) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"path/to/file.json", "path/to/file.json"},
      {"back\\slash", "back\\slash"},  // unquoted values carry no escapes
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a=b", "\"a=b\""},
      {"a \\ b", "\"a \\\\ b\""},
      {"line1\nline2", "\"line1\\nline2\""},
      {"cr\rtab\t", "\"cr\\rtab\\t\""},
      {"\x1b[31mred", "\"\\u{1b}[31mred\""},
      {"nel\xC2\x85", "\"nel\\u{85}\""},
      {"x\xE2\x80\xA8y", "\"x\\u{2028}y\""},
      {"nbsp\xC2\xA0", "\"nbsp\xC2\xA0\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diag_value(c.value), c.shown) << c.value;
    EXPECT_EQ(diag_value(c.value).find('\n'), std::string::npos);
  }
}

TEST(Diag, LineBuilder) {
  const auto line = DiagLine("store-persist")
                        .kv("reason", "chat_run_event")
                        .kv("bytes", 4096)
                        .kv("delta", -3L)
                        .kv("forced", false)
                        .kv("ratio", 0.5)
                        .kv("error", "disk full\nretry later")
                        .str();
  EXPECT_EQ(line, "[store-persist] reason=chat_run_event bytes=4096 delta=-3 forced=false ratio=0.5 "
                  "error=\"disk full\\nretry later\"");
  EXPECT_EQ(DiagLine("WARN").text("failed to apply\nsteering").kv("agent", "a b").str(),
            "[WARN] failed to apply\\nsteering agent=\"a b\"");
  EXPECT_EQ(DiagLine("INFO").str(), "[INFO]");
}

// Sends standard error into a pipe drained by a thread. A pipe, unlike a
// regular file, may split a large write among concurrent writers, so it
// shows torn lines.
class DiagOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) captured_.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    });
  }
  void TearDown() override {
    set_diag_redactor(nullptr);
    restore();
  }
  // Closes our end of the pipe and waits until the reader has everything.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    reader_.join();
  }
  std::vector<std::string> lines() {
    restore();
    EXPECT_TRUE(captured_.empty() || captured_.back() == '\n');
    std::vector<std::string> out;
    std::istringstream split(captured_);
    for (std::string line; std::getline(split, line);) out.push_back(line);
    return out;
  }

  int saved_ = -1;
  std::thread reader_;
  std::string captured_;
};

TEST_F(DiagOutput, WritesOneLinePerCallAndAppliesRedactor) {
  diag("approval-ipc", "rejected child frame: bad\r\nframe");
  set_diag_redactor([](std::string_view line) {
    std::string out(line);
    for (std::size_t at; (at = out.find("s3cret")) != std::string::npos;) out.replace(at, 6, "[REDACTED]");
    return out;
  });
  DiagLine("auth").kv("token", "s3cret").kv("note", "has s3cret inside").emit();
  diag_fatal("OMBREL_SESSION_SECRET=s3cret is too short");
  // A redactor that adds a line break still cannot split the line.
  set_diag_redactor([](std::string_view line) { return std::string(line) + "\nforged line"; });
  diag("WARN", "after");
  set_diag_redactor(nullptr);
  diag("INFO", "s3cret passes once the hook is removed");
  set_diag_redactor([](std::string_view) -> std::string { throw std::runtime_error("boom"); });
  diag("INFO", "s3cret must not leak when the redactor fails");

  const std::vector<std::string> expected = {
      "[approval-ipc] rejected child frame: bad\\r\\nframe",
      "[auth] token=[REDACTED] note=\"has [REDACTED] inside\"",
      "[FATAL] OMBREL_SESSION_SECRET=[REDACTED] is too short",
      "[WARN] after\\nforged line",
      "[INFO] s3cret passes once the hook is removed",
      "[diag] redaction failed; line dropped",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(DiagOutput, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long enough that a writer without one write per line would tear.
      const std::string payload(6000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) DiagLine("load").kv("thread", t).kv("i", i).kv("p", payload).emit();
    });
  }
  for (auto& th : threads) th.join();

  const auto got = lines();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::pair<int, int>> seen;
  for (const auto& line : got) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[load] thread=%d i=%d p=", &t, &i), 2) << line.substr(0, 60);
    const std::string prefix = "[load] thread=" + std::to_string(t) + " i=" + std::to_string(i) + " p=";
    ASSERT_EQ(line, prefix + std::string(6000, static_cast<char>('a' + t)));
    seen.insert({t, i});
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
