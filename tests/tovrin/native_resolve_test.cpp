#include "tovrin/native/native_resolve.hpp"
#include "tovrin/native/native_classify.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/time/time.hpp"
#include "json/codec.hpp"

#include <filesystem>
#include "support/fake_tovrin.hpp"
#include "support/temp_dir.hpp"
#include "tovrin/native/native_previews.hpp"
#include "support/service_context.hpp"

using namespace ombrel;
using namespace ombrel::tovrin;
using records::Message;
using records::MessageRole;
using Json = nlohmann::json;
using ombrel::test::fake_tovrin::FakeTovrin;

namespace {

core::DateTime resolve_at(std::string_view text) { return *core::parse_rfc3339(text); }

Message msg(std::string id, MessageRole role, std::string content, std::string_view time) {
  Message m;
  m.id = std::move(id);
  m.role = role;
  m.content = std::move(content);
  m.created_at = resolve_at(time);
  return m;
}

Json transcript(const std::string& text) {
  return Json{{"session_start", 1700000000}, {"messages", Json::array({{{"role", "user"}, {"content", text}}})}};
}

}  // namespace

TEST(NativeReference, ParseTable) {
  auto ok = parse_native_session_id("native:default:20250101_abc");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->profile, "default");
  EXPECT_EQ(ok->session_id, "20250101_abc");
  for (const char* bad : {"native:work:a:b", "native::abc", "native:work:", "native:.x:abc", "native:work:../x",
                          "Native:work:abc", "local:work:abc", "native:work", "native:wo rk:abc", ""}) {
    EXPECT_FALSE(parse_native_session_id(bad)) << bad;
  }
  EXPECT_EQ(agent_for_profile_name("default"), "kivo");
  EXPECT_EQ(agent_for_profile_name("work"), "work");
}

TEST(NativeTranscripts, SearchOrderAndFilesThatAreNotFiles) {
  FakeTovrin t(Json{{"root",
                     {{"transcripts",
                       Json::array({{{"id", "both"}, {"doc", transcript("prefixed")}},
                                    {{"id", "both"}, {"form", "bare"}, {"doc", transcript("bare")}},
                                    {{"id", "dir"}, {"variant", "directory"}},
                                    {{"id", "dir"}, {"form", "bare"}, {"doc", transcript("bare dir")}},
                                    {{"id", "fifo"}, {"variant", "fifo"}},
                                    {{"id", "big"}, {"variant", "sparse"}, {"size", (64 << 20) + 1}},
                                    {{"id", "bad"}, {"variant", "non_utf8"}},
                                    {{"id", "broken"}, {"variant", "malformed"}}})}}},
                    {"profiles",
                     {{"default", {{"transcripts", Json::array({{{"id", "shadow"}, {"doc", transcript("profile")}}})}}},
                      {"work", {{"transcripts", Json::array({{{"id", "w1"}, {"doc", transcript("work")}}})}}}}}});
  const std::string home = t.home().home.string();
  ProfileRoutesCache routes(home, ombrel::core::process_diag_output());
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
  const std::string root_sessions = (t.home().tovrin_home / "sessions").string();

  EXPECT_EQ(find_native_transcript_path_in(home, "default", "both", ombrel::core::process_diag_output()), root_sessions + "/session_both.json");
  EXPECT_EQ(find_native_transcript_path_in(home, "default", "dir", ombrel::core::process_diag_output()), root_sessions + "/dir.json");
  EXPECT_FALSE(find_native_transcript_path_in(home, "default", "fifo", ombrel::core::process_diag_output()));
  EXPECT_FALSE(find_native_transcript_path_in(home, "work", "both", ombrel::core::process_diag_output()));
  EXPECT_EQ(find_native_transcript_path_in(home, "default", "shadow", ombrel::core::process_diag_output()),
            (t.home().tovrin_home / "profiles/default/sessions/session_shadow.json").string());

  auto content_of = [&](const std::string& ref) -> std::string {
    auto messages = resolve_native_session_in(home, ref, routes, clock, ombrel::core::process_diag_output());
    if (!messages) return "<nothing>";
    return messages->empty() ? "<empty>" : messages->front().content;
  };
  EXPECT_EQ(content_of("native:default:both"), "prefixed");
  EXPECT_EQ(content_of("native:work:w1"), "work");
  EXPECT_EQ(content_of("native:default:big"), "<nothing>") << "over 64 MiB is unreadable";
  EXPECT_EQ(content_of("native:default:bad"), "<nothing>") << "not UTF-8";
  EXPECT_EQ(content_of("native:default:broken"), "<nothing>");
  EXPECT_EQ(content_of("native:default:missing"), "<nothing>");
  EXPECT_EQ(content_of("native:default:a:b"), "<nothing>");
  auto messages = resolve_native_session_in(home, "native:work:w1", routes, clock, ombrel::core::process_diag_output());
  ASSERT_TRUE(messages);
  EXPECT_EQ((*messages)[0].session_id, "native:work:w1");
  EXPECT_EQ(core::format_rfc3339((*messages)[0].created_at), "2023-11-14T22:13:20Z");
}

TEST(NativeResolve, DatabaseBeforeTranscript) {
  Json db = {{"preset", "full"},
             {"sessions", Json::array({{{"id", "s1"}}})},
             {"messages", Json::array({{{"session_id", "s1"}, {"role", "user"}, {"content", "from db"}}})}};
  Json files = Json::array({{{"id", "s1"}, {"doc", transcript("from file")}}, {{"id", "s2"}, {"doc", transcript("only file")}}});
  FakeTovrin t(Json{{"root", {{"state_db", db}, {"transcripts", files}}},
                    {"profiles", {{"night", {{"state_db", {{"preset", "corrupt"}}}, {"transcripts", files}}}}}});
  const std::string home = t.home().home.string();
  ProfileRoutesCache routes(home, ombrel::core::process_diag_output());
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
  auto first = [&](const char* ref) {
    auto m = resolve_native_session_in(home, ref, routes, clock, ombrel::core::process_diag_output());
    return m && !m->empty() ? m->front().content : std::string("<nothing>");
  };
  EXPECT_EQ(first("native:default:s1"), "from db");
  EXPECT_EQ(first("native:default:s2"), "only file");
  EXPECT_EQ(first("native:night:s1"), "from file") << "an unreadable database falls back to the transcript";
}

TEST(NativeResolve, UnlistableProfilesFolderIsReported) {
  test::TempDir dir;
  dir.write(".tovrin/profiles", "not a folder");
  test::CollectedDiag diag;
  auto dirs = transcript_candidate_dirs(dir.str(), diag);
  ASSERT_EQ(dirs.size(), 1u);
  ASSERT_EQ(diag.lines().size(), 1u);
  EXPECT_TRUE(diag.lines()[0].starts_with("[sessions] Failed to read Tovrin profiles dir " + dir.str() +
                                          "/.tovrin/profiles: "))
      << diag.lines()[0];
  test::TempDir empty;
  EXPECT_EQ(transcript_candidate_dirs(empty.str(), diag).size(), 1u);
  EXPECT_EQ(diag.lines().size(), 1u) << "a missing folder is silent";
}

TEST(NativeMerge, Table) {
  using R = MessageRole;
  auto ids = [](const std::vector<Message>& list) {
    std::string out;
    for (const auto& m : list) out += m.id + (m.client_message_id ? "+" + *m.client_message_id : "") + " ";
    return out;
  };
  Message stored = msg("st", R::user, "hi", "2024-01-01T10:00:00Z");
  stored.client_message_id = "c1";
  stored.attachments = std::vector<records::ChatImageAttachment>{};

  EXPECT_EQ(ids(merge_native_and_stored_messages({msg("n", R::user, " hi ", "2024-01-01T10:10:00Z")}, {stored})), "n+c1 ");
  EXPECT_EQ(ids(merge_native_and_stored_messages({msg("n", R::user, " hi ", "2024-01-01T10:10:01Z")}, {stored})),
            "st+c1 n ");
  EXPECT_EQ(ids(merge_native_and_stored_messages({msg("n", R::assistant, "hi", "2024-01-01T10:00:00Z")}, {stored})),
            "n st+c1 ") << "another role never matches; equal times sort by id";
  // Nearest wins; a tie takes the first position.
  EXPECT_EQ(ids(merge_native_and_stored_messages(
                {msg("a", R::user, "hi", "2024-01-01T09:59:00Z"), msg("b", R::user, "hi", "2024-01-01T10:00:30Z")},
                {stored})),
            "a b+c1 ");
  EXPECT_EQ(ids(merge_native_and_stored_messages(
                {msg("a", R::user, "hi", "2024-01-01T09:59:00Z"), msg("b", R::user, "hi", "2024-01-01T10:01:00Z")},
                {stored})),
            "a+c1 b ");
  // Two equal stored messages five minutes apart: the second merges into the first appended one.
  Message later = msg("st2", R::user, "hi", "2024-01-01T10:05:00Z");
  later.client_message_id = "c2";
  EXPECT_EQ(ids(merge_native_and_stored_messages({}, {stored, later})), "st+c2 ");
  // No stored messages: sorted by time, then id.
  EXPECT_EQ(ids(merge_native_and_stored_messages({msg("z", R::user, "x", "2024-01-01T10:00:00Z"),
                                                  msg("b", R::user, "y", "2024-01-01T10:00:00Z"),
                                                  msg("a", R::user, "z", "2024-01-01T09:00:00Z")},
                                                 {})),
            "a b z ");
  auto merged = merge_native_and_stored_messages({msg("n", R::user, "hi ", "2024-01-01T10:00:05Z")}, {stored});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].content, "hi ");
  EXPECT_EQ(core::format_rfc3339(merged[0].created_at), "2024-01-01T10:00:05Z");
  EXPECT_TRUE(merged[0].attachments);
}

TEST(NativePreviews, PreviewTable) {
  Message reply = msg("a", MessageRole::assistant, std::string(500, 'x') + " end", "2024-01-01T00:00:00Z");
  reply.content = "";
  for (int i = 0; i < 100; ++i) reply.content += "word ";
  auto preview = build_native_session_preview(reply);
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, reply.content.substr(0, 180) + "…");
  EXPECT_FALSE(build_native_session_preview(msg("t", MessageRole::tool, "out", "2024-01-01T00:00:00Z")));
  EXPECT_FALSE(build_native_session_preview(
      msg("u", MessageRole::user, "You are running as a scheduled cron job.", "2024-01-01T00:00:00Z")));
  EXPECT_EQ(build_native_session_preview(msg("u", MessageRole::user, " line one \n\n  two\n", "2024-01-01T00:00:00Z")),
            "line one two");
  EXPECT_EQ(build_native_session_preview(
                msg("u", MessageRole::assistant, R"([{"type": "message", "content": "password=abc"}])", "2024-01-01T00:00:00Z")),
            "password=[REDACTED]");
  EXPECT_FALSE(build_native_session_preview(msg("u", MessageRole::user, "  ", "2024-01-01T00:00:00Z")));
}

TEST(NativePreviews, HasContentTimestampsAndModels) {
  test::TempDir dir;
  records::Session s;
  s.id = "plain";
  EXPECT_TRUE(native_session_has_content(s, ombrel::core::process_diag_output()));
  s.native_path = "/nowhere/state.sqlite3";
  EXPECT_TRUE(native_session_has_content(s, ombrel::core::process_diag_output()));
  s.native_path = dir.write("empty.json", R"({"messages": [{"role": "user", "content": " "}]})").string();
  EXPECT_FALSE(native_session_has_content(s, ombrel::core::process_diag_output()));
  s.native_path = dir.write("full.json", R"({"messages": [{"role": "user", "content": "hi"}]})").string();
  EXPECT_TRUE(native_session_has_content(s, ombrel::core::process_diag_output()));
  s.native_path = dir.write("x.db-shm", "").string();
  EXPECT_TRUE(native_session_has_content(s, ombrel::core::process_diag_output()));
  s.native_path.reset();
  s.id = "native:default:x";
  EXPECT_TRUE(native_session_has_content(s, ombrel::core::process_diag_output()));
  std::vector<Message> stored = {msg("1", MessageRole::tool, "t", "2024-01-01T00:00:00Z")};
  EXPECT_FALSE(native_session_has_content(s, ombrel::core::process_diag_output(), &stored));
  stored.push_back(msg("2", MessageRole::user, "u", "2024-01-01T00:00:00Z"));
  EXPECT_TRUE(native_session_has_content(s, ombrel::core::process_diag_output(), &stored));

  auto doc = json::parse_ordered(R"({"created_at": 1700000000, "session_start": 1600000000, "messages": [{}]})");
  ASSERT_TRUE(doc);
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
  EXPECT_EQ(core::format_rfc3339(native_session_timestamps(*doc, "", clock)), "2020-09-13T12:26:40Z");
  EXPECT_EQ(core::format_rfc3339(native_session_timestamps(NativeDoc::object(), "", clock)), "2027-01-15T08:00:00Z")
      << "with no time recorded anywhere, the clock's";
  auto file = dir.write("t.json", "{}");
  struct timespec times[2] = {{1500000000, 0}, {1500000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(core::format_rfc3339(native_session_timestamps(NativeDoc::object(), file.string(), clock)),
            "2017-07-14T02:40:00.250Z");

  records::Session session;
  session.model_override = "override";
  std::vector<Message> history = {msg("1", MessageRole::assistant, "a", "2024-01-01T00:00:00Z"),
                                  msg("2", MessageRole::assistant, "b", "2024-01-01T00:00:01Z"),
                                  msg("3", MessageRole::user, "c", "2024-01-01T00:00:02Z")};
  history[0].model = "old";
  history[2].model = "user-model";
  refresh_session_models(session, history);
  EXPECT_EQ(session.actual_model, "old");
  EXPECT_EQ(session.effective_model, "override");
  session.model_override.reset();
  refresh_session_models(session, {});
  EXPECT_EQ(session.effective_model, "old");
}
