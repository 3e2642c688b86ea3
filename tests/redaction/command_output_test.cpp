#include "redaction/command_output.hpp"

#include "records/work/approvals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::redaction {
namespace {

struct LineCase {
  std::string line;
  std::string sensitive;  // redact_sensitive_text
  std::string output;     // redact_output_line
};

TEST(CommandOutput, LineTable) {
  const std::vector<LineCase> cases = {
      {"Authorization: Bearer abc123", "Authorization: ***", "Authorization: ***"},
      {"authorization   : x", "authorization: ***", "authorization: ***"},
      {"  password: hunter2", "  password: [redacted]", "  password: [redacted]"},
      {"PASSWORD: x", "PASSWORD: [redacted]", "PASSWORD: [redacted]"},
      {"API_KEY=abc", "API_KEY = [redacted]", "API_KEY = [redacted]"},
      {"Api Key = x", "Api Key = [redacted]", "Api Key = [redacted]"},
      {"my secret thing", "[redacted sensitive line]", "[redacted sensitive line]"},
      {"auth file missing", "[redacted sensitive line]", "[redacted sensitive line]"},
      // Cut at the first ":" even inside the value; the kept part still
      // passes the api-key rule.
      {"token=abc:def", "token=abc: [redacted]", "[REDACTED]: [redacted]"},
      {"copy /tmp/x.txt, done", "copy [redacted path], done", "copy [redacted path], done"},
      {"config=~/.tovrin/config.yaml", "config=[redacted path]", "config=[redacted path]"},
      {"a/var/log/x (y)", "a[redacted path] (y)", "a[redacted path] (y)"},
      {"see \"/home/u/a\" and /root/b]", "see \"[redacted path]\" and [redacted path]]",
       "see \"[redacted path]\" and [redacted path]]"},
      {"/mnt/d\xE3\x80\x80next", "[redacted path]\xE3\x80\x80next", "[redacted path]\xE3\x80\x80next"},
      // Not one of the prefixes; redact_text's basename policy applies.
      {"see /Users/me/file.txt", "see /Users/me/file.txt", "see file.txt"},
      {"/Users/me/file.txt", "/Users/me/file.txt", "file.txt"},
      {"plain line", "plain line", "plain line"},
      {"", "", ""},
      {"sk-abcdefgh123 in output", "sk-abcdefgh123 in output", "[REDACTED] in output"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(redact_sensitive_text(c.line), c.sensitive) << c.line;
    EXPECT_EQ(redact_output_line(c.line), c.output) << c.line;
  }
}

TEST(CommandOutput, SplittingAndLineLimit) {
  EXPECT_EQ(redact_text_lines(""), "");
  EXPECT_EQ(redact_text_lines("\n"), "");
  EXPECT_EQ(redact_text_lines("a\r\nb\n"), "a\nb");
  EXPECT_EQ(redact_text_lines("a\n\nb"), "a\n\nb");
  EXPECT_EQ(redact_text_lines("a\rb"), "a\rb");
  EXPECT_EQ(split_output_lines("x\r\n\r\ny").size(), 3u);

  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + " password=p" + std::to_string(i) + "\n";
  const std::string out = redact_text_lines(text);
  const std::vector<std::string_view> lines = split_output_lines(out);
  ASSERT_EQ(lines.size(), 220u);
  EXPECT_EQ(lines.front(), "line 0 password = [redacted]");
  EXPECT_EQ(lines.back(), "line 219 password = [redacted]");
}

TEST(CommandOutput, FailedCommandResult) {
  const ombrel::records::CommandResult r = records::failed_command_result(
      "tovrin status", "failed to run fixed Tovrin command: No such file /home/u/bin/tovrin token=abc");
  EXPECT_EQ(r.command, "tovrin status");
  EXPECT_EQ(r.stderr_text, "failed to run fixed Tovrin command: No such file tovrin [REDACTED]");
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(records::failed_command_result("x", "fixed Tovrin command timed out after 30s").stderr_text,
            "fixed Tovrin command timed out after 30s");
}

}  // namespace
}  // namespace ombrel::redaction
