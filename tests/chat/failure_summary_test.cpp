// Texts taken from a failed run: its first line, the session id it
// announced, the tool lines of its native session and the diagnosis.

#include "chat/texts/failure_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "core/text/text.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace chat = ombrel::chat;
namespace runs = ombrel::runs;
namespace core = ombrel::core;

TEST(FirstFailureLine, Table) {
  const std::string long_line = "x" + std::string(200, 'y');
  const std::string multibyte = std::string(178, 'a') + "éé€z";
  struct Case {
    std::string output;
    std::string line;
  } cases[] = {
      {"\n  \n\t\nError:   the   provider\trefused\nsecond line", "Error: the provider refused"},
      {"", std::string(chat::kNoFailureLine)},
      {" \n\n \r\n", std::string(chat::kNoFailureLine)},
      {"![x](data:image/png;base64,AAAA)\nlater", "[redacted inline image data]"},
      {long_line, long_line.substr(0, 179) + "\u2026"},
      {multibyte, std::string(178, 'a') + "é\u2026"},
      {std::string(180, 'b'), std::string(180, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::first_failure_line(c.output), c.line) << c.output;
  // Secrets are redacted before the line is chosen.
  const std::string secret = chat::first_failure_line("OPENAI_API_KEY=sk-live-abcdefghijklmnopqrstuvwxyz0123456789 failed");
  EXPECT_EQ(secret.find("abcdefghijklmnop"), std::string::npos) << secret;
  EXPECT_LE(core::count_scalars(chat::first_failure_line(std::string(5000, 'q'))), chat::kFailureLineChars);
}

TEST(ParseSessionIdLine, Table) {
  struct Case {
    const char* line;
    std::optional<std::string> id;
  } cases[] = {
      {"session_id: 20250101_abc", "20250101_abc"},
      {"  Session:   session_20250101_abc  ", "session_20250101_abc"},
      {"  Session: session_cron_20250101  ", std::nullopt},
      {"session_id: CRON_x", std::nullopt},
      {"session_id:", std::nullopt},
      {"session_id: session_", std::nullopt},
      {"Session_ID: abc", std::nullopt},  // prefixes are case-sensitive
      {"session: abc", std::nullopt},
      {"the session_id: abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::parse_session_id_line(c.line), c.id) << c.line;
}

TEST(NextToolCompletedLine, UsableRowsInOrder) {
  ombrel::test::TempDir dir;
  const std::string path = (dir.path() / "tools.db").string();
  auto db = core::SqliteDb::open(path, 0x02 | 0x04);  // read-write, create
  ASSERT_TRUE(db);
  for (const char* sql :
       {"CREATE TABLE messages (id INTEGER PRIMARY KEY, tool_name)",
        "INSERT INTO messages (tool_name) VALUES ('read_file'), ('  '), (''), (42), "
        "('token=sk-live-abcdefghijklmnopqrstuvwxyz0123456789'), (' terminal ')"}) {
    auto stmt = db->prepare(sql);
    ASSERT_TRUE(stmt) << stmt.error().message;
    ASSERT_TRUE(stmt->step());
  }
  auto rows = db->prepare("SELECT tool_name FROM messages ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> lines;
  while (auto line = chat::next_tool_completed_line(*rows)) lines.push_back(*line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "read_file completed");
  EXPECT_EQ(lines[1].find("abcdefghijklmnop"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" completed"));
  EXPECT_EQ(lines[2], " terminal  completed");  // the name as stored
}

TEST(HasSideEffectEvidence, Table) {
  using Lines = std::vector<std::string>;
  struct Case {
    Lines lines;
    std::size_t changed;
    bool side_effects;
  } cases[] = {
      {{}, 0, false},
      {{"read_file completed", "tool:grep invoked", "  LIST_DIRECTORY completed  ", "tool:tool:git_diff"}, 0, false},
      {{"read_file completed", "terminal completed"}, 0, true},
      {{"tool: invoked"}, 0, true},  // the first word is only the prefix
      {{"tool:"}, 0, true},
      {{"   "}, 0, true},
      {{"execute_code completed"}, 0, true},
      {{"read_file\u00a0completed"}, 0, false},  // split at Unicode white space
      {{"read_file-completed"}, 0, true},
      {{}, 1, true},
      {{"read_file completed"}, 3, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat::has_side_effect_evidence(c.lines, c.changed), c.side_effects)
        << (c.lines.empty() ? "(none)" : c.lines.front()) << " changed=" << c.changed;
  }
  for (const char* tool : {"ls", "cat", "pwd", "find", "glob", "grep", "git_log", "get_file", "git_diff", "read_file",
                           "web_fetch", "find_files", "git_status", "list_files", "read_files", "web_search",
                           "search_files", "list_directory", "read_directory"}) {
    EXPECT_FALSE(chat::has_side_effect_evidence(Lines{std::string(tool) + " completed"}, 0)) << tool;
  }
}

TEST(FormatFailureDiagnosis, Golden) {
  const std::vector<std::string> tools = {"read_file completed", "terminal invoked"};
  const std::vector<std::string> checks = {"Review the preserved Execution Details.", "Check the branch."};
  chat::FailureDiagnosisInput in;
  in.visible_text = "Agent process failed before completion.";
  in.state = runs::RunOutcomeState::recovered_continued;
  in.profile = "work";
  in.session_id = "s-1";
  in.evidence_native_session_id = "evidence-native";
  in.tool_activity = tools;
  in.pending_verifications = checks;
  in.execution_details = "Agent run finalization: x";
  EXPECT_EQ(chat::format_failure_diagnosis(in),
            "Actionable agent failure diagnosis:\nAgent process failed before completion.\n\n"
            "State: RecoveredContinued\nProfile: work\nOmbrel session: s-1\nTovrin session: evidence-native\n\n"
            "Captured tool/checkpoint summaries:\n- read_file completed\n- terminal invoked\n\n"
            "Verification pending:\n- Review the preserved Execution Details.\n- Check the branch.\n\n"
            "Sanitized execution details:\nAgent run finalization: x");

  in.outcome_native_session_id = "outcome-native";
  EXPECT_NE(chat::format_failure_diagnosis(in).find("Tovrin session: outcome-native\n"), std::string::npos);

  chat::FailureDiagnosisInput empty;
  empty.state = runs::RunOutcomeState::failed;
  const std::string text = chat::format_failure_diagnosis(empty);
  EXPECT_NE(text.find("State: Failed\n"), std::string::npos);
  EXPECT_NE(text.find("Tovrin session: unknown\n"), std::string::npos);
  EXPECT_NE(text.find("summaries:\n- none captured\n\nVerification pending:\n- verify the recovered work before marking done\n"),
            std::string::npos);
}

}  // namespace
