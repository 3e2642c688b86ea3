#include "tovrin/final_answer.hpp"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "support/fake_tovrin.hpp"

using namespace ombrel;
using namespace ombrel::tovrin;
using Json = nlohmann::json;
using ombrel::test::fake_tovrin::FakeTovrin;

namespace {

constexpr const char* kSid = "20250101_120000_a1b2c3";
constexpr const char* kOther = "20250101_130000_ffffff";
constexpr std::int64_t kSince = 1700000000;
constexpr const char* kPlaceholder =
    "Your request was not processed. Send it again if you still want me to carry it out.";
const std::string kCronPreamble =
    "[SYSTEM: You are running as a scheduled cron job. DELIVERY: Your final response will be automatically "
    "delivered to the user. SILENT: If there is genuinely nothing new to report, answer [SILENT].]\n\nSummarise "
    "today's calendar.";

Json doc(const std::string& id, const std::string& answer) {
  return {{"session_id", id},
          {"messages", Json::array({{{"role", "user"}, {"content", "Plan the weekly review"}},
                                    {{"role", "assistant"}, {"content", " " + answer + " "}}})}};
}

Json transcript(const std::string& id, const std::string& answer, std::int64_t mtime, const char* form = nullptr) {
  Json entry = {{"id", id}, {"doc", doc(id, answer)}, {"mtime", mtime}};
  if (form) entry["form"] = form;
  return entry;
}

Json row(const std::string& session, const std::string& role, Json content, std::int64_t timestamp,
         Json extra = Json::object()) {
  Json r = {{"session_id", session}, {"role", role}, {"content", std::move(content)}, {"timestamp", timestamp}};
  r.update(extra);
  return r;
}

FakeTovrin home(Json transcripts, Json messages = Json::array()) {
  Json spec = {{"transcripts", std::move(transcripts)},
               {"state_db", {{"preset", "full"}, {"messages", std::move(messages)}}}};
  return FakeTovrin(Json{{"root", spec}});
}

std::set<std::string> folder_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::optional<std::string> content_of(const std::optional<NativeFinalAnswer>& answer) {
  if (!answer) return std::nullopt;
  return answer->content;
}

}  // namespace

TEST(FinalAnswerFiles, NamedFileMustBeFromThisRun) {
  // An older file named after the session holds the previous turn's answer:
  // skipped, and the database answers instead.
  auto t = home(Json::array({transcript(kSid, "previous turn", kSince - 100)}),
                Json::array({row(kSid, "user", "Plan the weekly review", kSince + 1),
                             row(kSid, "assistant", "from the database", kSince + 2)}));
  auto root = t.home().tovrin_home;
  auto found = find_latest_assistant_answer("kivo", root, std::string(kSid), std::nullopt, kSince, ombrel::core::process_diag_output());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->content, "from the database");
  EXPECT_EQ(found->source_path, (root / "state.db").string());

  // A named file written since the start is used, in its bare form too.
  auto fresh = home(Json::array({transcript(kSid, "this turn", kSince + 5, "bare")}));
  auto answer = find_latest_assistant_answer("kivo", fresh.home().tovrin_home, std::string(" " + std::string(kSid)),
                                             std::nullopt, kSince, ombrel::core::process_diag_output());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content, "this turn");
  EXPECT_EQ(answer->native_session_id, kSid);
  EXPECT_EQ(answer->source_path, (fresh.home().tovrin_home / "sessions" / (std::string(kSid) + ".json")).string());
}

// Another chat of the same profile answered since this run began, in a
// fresh session file and in the database: its answer is never this run's.
TEST(FinalAnswerFiles, NothingIsBorrowedFromAnotherSession) {
  auto t = home(Json::array({transcript(kOther, "the other chat's answer", kSince + 10)}),
                Json::array({row(kOther, "assistant", "the other chat's answer", kSince + 9),
                             row("cron_daily_1", "assistant", "cron answer", kSince + 9)}));
  const auto root = t.home().tovrin_home;
  EXPECT_FALSE(find_latest_assistant_answer("kivo", root, std::nullopt, std::nullopt, kSince, ombrel::core::process_diag_output()));
  EXPECT_FALSE(find_latest_assistant_answer("kivo", root, std::string("  "), std::nullopt, kSince, ombrel::core::process_diag_output()));
  // The run's own session left no answer anywhere.
  EXPECT_FALSE(find_latest_assistant_answer("kivo", root, std::string(kSid), std::nullopt, kSince, ombrel::core::process_diag_output()));
}

TEST(FinalAnswerFiles, PlaceholderGoesToTheDatabase) {
  auto t = home(Json::array({transcript(kSid, kPlaceholder, kSince + 5)}),
                Json::array({row(kSid, "assistant", "database answer", kSince + 1)}));
  EXPECT_EQ(content_of(find_latest_assistant_answer("work", t.home().tovrin_home, std::string(kSid), std::nullopt,
                                                    kSince, ombrel::core::process_diag_output())),
            "database answer");
  auto only_placeholder = home(Json::array(), Json::array({row(kSid, "assistant", kPlaceholder, kSince + 1)}));
  EXPECT_FALSE(find_latest_assistant_answer("work", only_placeholder.home().tovrin_home, std::string(kSid),
                                            std::nullopt, kSince, ombrel::core::process_diag_output()));
}

TEST(FinalAnswerDatabase, SessionScan) {
  auto t = home(Json::array(),
                Json::array({
                    row(kSid, "assistant", "before the run", kSince - 5),
                    row(kSid, "user", "Plan the weekly review", kSince + 1),
                    row(kSid, "assistant", "", kSince + 2,
                        {{"reasoning", " think "}, {"tool_calls", R"([{"name":"read_file"}])"}}),
                    row(kSid, "tool", "notes data:image/png;base64,AAAA", kSince + 3, {{"tool_name", "read_file"}}),
                    row(kSid, "tool", "   ", kSince + 3),
                    row(kSid, "assistant", "The review is planned.", kSince + 4, {{"reasoning_content", "plan"}}),
                    row(kSid, "assistant", "[SILENT]", kSince + 5, {{"reasoning", "plan"}}),
                    row(kSid, "assistant", "hidden", kSince + 6, {{"active", 0}}),
                }));
  auto root = t.home().tovrin_home;
  auto before = folder_names(root);
  auto db_before = std::filesystem::last_write_time(root / "state.db");
  auto found = find_latest_assistant_answer("kivo", root, std::string(kSid), std::nullopt, kSince, ombrel::core::process_diag_output());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->content, "The review is planned.");
  EXPECT_EQ(found->native_session_id, kSid);
  EXPECT_EQ(found->execution_details,
            "tool_calls:\n[{\"name\":\"read_file\"}]\n\ntool:read_file:\n[redacted inline image data]");
  EXPECT_EQ(found->reasoning_summary, "think\n\nplan\n\nplan");
  // Nothing new beside the database (no journal, no WAL), the file untouched.
  EXPECT_EQ(folder_names(root), before);
  EXPECT_EQ(std::filesystem::last_write_time(root / "state.db"), db_before);
}

TEST(FinalAnswerDatabase, CronWithoutHumanTurnEndsTheSearch) {
  Json rows = Json::array({
      row(kSid, "user", kCronPreamble, kSince + 1),
      row(kSid, "assistant", "Two meetings today.", kSince + 2),
      row(kOther, "assistant", "other answer", kSince + 3),
  });
  auto t = home(Json::array(), rows);
  EXPECT_FALSE(find_latest_assistant_answer("kivo", t.home().tovrin_home, std::string(kSid), std::string(kOther),
                                            kSince, ombrel::core::process_diag_output()));
  // With a later human turn the answer after it counts.
  rows.push_back(row(kSid, "user", "Move the second meeting to Monday", kSince + 4));
  rows.push_back(row(kSid, "assistant", "Moved.", kSince + 5));
  auto human = home(Json::array(), rows);
  EXPECT_EQ(content_of(find_latest_assistant_answer("kivo", human.home().tovrin_home, std::string(kSid),
                                                    std::string(kOther), kSince, ombrel::core::process_diag_output())),
            "Moved.");
  // A session without an answer and without a preamble passes on.
  auto passes = home(Json::array(), Json::array({row(kSid, "user", "hello there friend", kSince + 1),
                                                 row(kOther, "assistant", "other answer", kSince + 3)}));
  EXPECT_EQ(content_of(find_latest_assistant_answer("kivo", passes.home().tovrin_home, std::string(kSid),
                                                    std::string(kOther), kSince, ombrel::core::process_diag_output())),
            "other answer");
}

TEST(FinalAnswerDatabase, TheRunsOwnSessionAnswersFromTheDatabase) {
  auto t = home(Json::array(), Json::array({
                                   row(kOther, "assistant", "the other chat's answer", kSince + 9),
                                   row(kSid, "assistant", "newest", kSince + 5, {{"tool_name", "terminal"}}),
                                   row(kSid, "assistant", " [SILENT] ", kSince + 8),
                               }));
  auto found = find_latest_assistant_answer("kivo", t.home().tovrin_home, std::string(kSid), std::nullopt, kSince, ombrel::core::process_diag_output());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->content, "newest");
  EXPECT_EQ(found->native_session_id, kSid);
  EXPECT_EQ(found->execution_details, "tool_name:\nterminal");
  EXPECT_FALSE(found->reasoning_summary);
}

TEST(FinalAnswerFiles, SessionIdsAndCronTurns) {
  Json with_id = {{"session_id", " abc "}};
  EXPECT_EQ(session_file_session_id(with_id, "/x/session_zzz.json"), "abc");
  Json with_other = {{"id", "def"}};
  EXPECT_EQ(session_file_session_id(with_other, "/x/session_zzz.json"), "def");
  Json blank = {{"session_id", " "}, {"id", "ignored"}};
  EXPECT_EQ(session_file_session_id(blank, "/x/session_session_zzz.json"), "zzz");
  EXPECT_EQ(session_file_session_id(Json::array(), "/x/session_.json"), "");

  auto user = [](std::string text) { return Json{{"role", "User"}, {"content", std::move(text)}}; };
  struct Case {
    Json messages;
    bool human;
  } cases[] = {
      {Json::array(), false},
      {Json::array({user(kCronPreamble)}), false},
      {Json::array({user(kCronPreamble), user("ok")}), false},  // no title in it
      {Json::array({user(kCronPreamble), user("Move the second meeting to Monday")}), true},
      {Json::array({user("Move the second meeting to Monday"), user(kCronPreamble)}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_human_turn_after_cron(Json{{"messages", c.messages}}), c.human) << c.messages.dump();
  }
}

TEST(FinalAnswerDatabase, UnreadableDatabasesFindNothing) {
  for (const char* preset : {"no_active", "corrupt", "directory", "empty_file"}) {
    Json db = {{"preset", preset}};
    // A table without the "active" column cannot run the finder's statements.
    if (std::string(preset) == "no_active") db["messages"] = Json::array({row(kSid, "assistant", "hi", kSince + 1)});
    FakeTovrin t(Json{{"root", {{"state_db", db}}}});
    EXPECT_FALSE(find_latest_assistant_answer("kivo", t.home().tovrin_home, std::string(kSid), std::nullopt, kSince, ombrel::core::process_diag_output()))
        << preset;
    EXPECT_FALSE(find_latest_assistant_answer("kivo", t.home().tovrin_home, std::nullopt, std::nullopt, kSince, ombrel::core::process_diag_output()))
        << preset;
  }
}
