// Generated session titles and context summaries with a scripted agent turn:
// the launcher answers a text or an error, after an optional delay, and may
// change the store while the turn runs (which would deadlock if the route
// held the store lock across the turn).

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <thread>
#include <variant>

#include "core/text/text.hpp"
#include "sessions/route_errors.hpp"
#include "sessions/agent_turns.hpp"
#include "sessions/listing/context_summary.hpp"
#include "sessions/session_fixture.hpp"
#include "sessions/maintenance/session_naming.hpp"
#include "sessions/maintenance/session_title_generation.hpp"
#include "support/async.hpp"
#include "tovrin/native/native_classify.hpp"
#include "store/store_writes.hpp"

namespace ombrel::sessions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using records::MessageRole;

struct ScriptedTurn {
  std::mutex mutex;
  std::vector<runs::ChatLaunchRequest> calls;
  std::variant<std::string, core::Error> answer = std::string("Title: \"Fix login page\"");
  std::chrono::milliseconds delay{0};
  // Runs with the store free while the turn is under way.
  std::function<void(store::AppStore&)> during;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

class Generation : public ::testing::Test, public test::SessionsFixture {
 protected:
  Generation() {
    ctx.launch_chat = [turn = turn,
                       store = ctx.store](runs::ChatLaunchRequest request) -> asio::awaitable<runs::ChatLaunchResult> {
      {
        std::lock_guard lock(turn->mutex);
        turn->calls.push_back(request);
      }
      if (turn->delay > 0ms) {
        asio::steady_timer timer(co_await asio::this_coro::executor, turn->delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (turn->during) {
        auto locked = co_await store->write(store::StoreWriteKey{});
        turn->during(*locked);
      }
      if (auto* error = std::get_if<core::Error>(&turn->answer)) co_return std::unexpected(*error);
      runs::ChatLaunchOutcome outcome;
      outcome.content = std::get<std::string>(turn->answer);
      co_return outcome;
    };
    app().sessions["s"] = test::make_session("s", "New chat", 100);
  }

  ApiResult<std::string> name(const std::string& first_message, std::optional<std::string> agent = std::nullopt,
                              std::string session_id = "s") {
    GenerateSessionNamePayload payload{std::move(agent), std::move(session_id), first_message};
    return thread.spawn(generate_session_title(ctx, std::move(payload))).get();
  }
  ApiResult<ContextSummaryReply> summary(std::string session_id = "s") {
    return thread.spawn(request_context_summary(ctx, std::move(session_id))).get();
  }
  void wait_idle(const std::string& id = "s") {
    for (int i = 0; i < 1500 && service().summaries().running(ctx.store, id); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(service().summaries().running(ctx.store, id));
  }
  records::Session& session(const std::string& id = "s") { return app().sessions.at(id); }
  void converse(int count, std::size_t chars, const std::string& id = "s") {
    auto& list = app().messages[id];
    for (int i = 0; i < count; ++i) {
      list.push_back(test::make_message("m" + std::to_string(i), id, i % 2 ? MessageRole::assistant : MessageRole::user,
                                        std::string(chars, static_cast<char>('a' + i % 26)), i));
    }
  }

  std::shared_ptr<ScriptedTurn> turn = std::make_shared<ScriptedTurn>();
  test::ContextThread thread;
};

TEST(CleanModelTitle, Table) {
  struct Case {
    std::string answer;
    std::optional<std::string> title;
  } cases[] = {
      {"Title: \"Fix login page\"", "Fix login page"},
      {"TITLE:   Fix login page", "Fix login page"},
      {"Session: abc\nFix login page", "Fix login page"},
      {"session_id: 123\r\n\r\n  \u254E box line\nFix login page\nmore", "Fix login page"},
      {"**Fix login page**", "Fix login page"},
      {"**Fix login page**.", "Fix login page**"},
      {"\u201CFix login page\u201D \u2014", "Fix login page\u201D"},  // quotes go before punctuation
      {"\u201CFix login page\u201D", "Fix login page"},
      {"\u201AFix login page", "\u201AFix login page"},
      {"Here is a title: Fix login", std::nullopt},
      {"Sure", std::nullopt},
      {"Surety bond renewal", std::nullopt},
      {"Login", std::nullopt},
      {"one two three four five six seven eight nine", std::nullopt},
      {"one two three four five six seven eight", "one two three four five six seven eight"},
      {"A concise title here", std::nullopt},
      {"ChatGPT-style title", std::nullopt},
      {"New chat", std::nullopt},
      {"a b", std::nullopt},
      {"ab cd", "ab cd"},
      {std::string(40, 'a') + " " + std::string(40, 'b'), std::nullopt},
      {"", std::nullopt},
      {"\n  \n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_model_title(c.answer), c.title) << c.answer;

  // 70 characters within 80 bytes and 8 words: cut to 64 characters on a character boundary.
  std::string seventy = "\u00e9" + std::string(8, 'a') + " ";
  for (int i = 0; i < 4; ++i) seventy += std::string(11, 'b') + " ";
  seventy += std::string(12, 'c');
  ASSERT_EQ(core::count_scalars(seventy), 70u);
  ASSERT_LE(seventy.size(), 80u);
  auto cut = clean_model_title(seventy);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(core::truncate_scalars(seventy, 64)));
}

TEST(SessionTitlePrompt, CutsTheMessageAt1600Characters) {
  std::string message;
  for (int i = 0; i < 5000; ++i) message += "\u00e4";
  const std::string prompt = build_session_title_prompt("  " + message);
  EXPECT_EQ(prompt,
            "Generate a concise ChatGPT-style title for this Ombrel chat.\n\nRules:\n- 2-6 words.\n"
            "- Specific to the user request.\n- No quotes, markdown, emoji, trailing punctuation, or label like "
            "'Title:'.\n- Return only the title.\n\nConversation:\n" +
                std::string(core::truncate_scalars(message, 1598)));
}

TEST_F(Generation, AgentTitleReplacesThePlaceholder) {
  clock->advance(10s);
  auto got = name("please fix the login page");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "Fix login page");
  EXPECT_EQ(session().name, "Fix login page");
  EXPECT_EQ(session().updated_at, ctx.now());
  EXPECT_EQ(*saves, 1);
  ASSERT_EQ(turn->count(), 1u);
  const auto& request = turn->calls[0];
  EXPECT_EQ(request.turn.agent_id, "kivo");
  EXPECT_EQ(request.content, build_session_title_prompt("please fix the login page"));
  EXPECT_FALSE(request.attachments || request.resume_session_id || request.turn.session_id || request.turn.run_id ||
               request.turn.actor);
}

TEST_F(Generation, FallbacksAndFailures) {
  // Digits make no title words: only the whole message, not the prompt's cut, holds a title.
  std::string long_message;
  for (int i = 0; i < 320; ++i) long_message += "1234 ";
  long_message += "repair flaky login page";
  struct Case {
    const char* what;
    std::variant<std::string, core::Error> answer;
    std::string message;
    std::string name;
    bool warned;
  } cases[] = {
      {"failed turn", core::Error{"agent \"kivo\" failed", core::ErrorCode::upstream}, long_message,
       *tovrin::derive_session_title(long_message), true},
      {"unusable answer", std::string("Sure, here you go"), "please fix the login page",
       *tovrin::derive_session_title("please fix the login page"), false},
      {"nothing from either", core::Error{"x"}, "please help", "New chat", true},
  };
  for (auto& c : cases) {
    session().name = "New chat";
    turn->answer = c.answer;
    testing::internal::CaptureStderr();
    auto got = name(c.message);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.name) << c.what;
    EXPECT_EQ(session().name, c.name) << c.what;
    EXPECT_EQ(log.find("[WARN] LLM session title generation failed: ") != std::string::npos, c.warned) << log;
  }
  EXPECT_EQ(*saves, 3) << "saved also when nothing changed";
  testing::internal::CaptureStderr();
  session().name = "New chat";
  turn->answer = core::Error{"agent \"kivo\" failed", core::ErrorCode::upstream};
  name("x");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                R"([WARN] LLM session title generation failed: ApiError(502, "agent \"kivo\" failed"))"),
            std::string::npos);
}

TEST_F(Generation, ChangesDuringTheTurnWin) {
  turn->during = [](store::AppStore& app) { app.sessions.at("s").name = "Operator's name"; };
  auto renamed = name("please fix the login page");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, "Operator's name");
  EXPECT_EQ(session().name, "Operator's name");

  session().name = "New chat";
  turn->during = [](store::AppStore& app) { app.sessions.erase("s"); };
  auto deleted = name("please fix the login page");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(sessions::kSessionErrors.status(deleted.error().code), 404);
  EXPECT_EQ(deleted.error().message, "Session not found: s");
}

TEST_F(Generation, RequestChecks) {
  session().name = "Real name";
  const auto before = session().updated_at;
  auto kept = name("please fix the login page");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "Real name");
  EXPECT_EQ(session().updated_at, before);
  EXPECT_EQ(turn->count(), 0u) << "a real name needs no turn";
  EXPECT_EQ(*saves, 1);

  struct Case {
    std::optional<std::string> body_agent;
    std::string stored_agent;
    std::string session_id;
    int status;
    std::string message;
  } cases[] = {
      {"", "kivo", "s", 400, "Session s does not belong to agent "},
      {"work", "kivo", "s", 400, "Session s does not belong to agent work"},
      {std::nullopt, "-bad", "s", 400, "Invalid agent profile identifier"},
      {std::nullopt, std::string(65, 'a'), "s", 400, "Invalid agent profile identifier"},
      {std::nullopt, "kivo", "native:default:abc", 404, "Session not found: native:default:abc"},
  };
  for (const auto& c : cases) {
    session().agent_id = c.stored_agent;
    auto got = name("please fix the login page", c.body_agent, c.session_id);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(sessions::kSessionErrors.status(got.error().code), c.status);
    EXPECT_EQ(got.error().message, c.message);
  }
  session().agent_id = "kivo";
  EXPECT_TRUE(name("please fix the login page", "kivo"));

  // A placeholder needs a turn; without a launcher the route says so.
  session().name = "New chat";
  ctx.launch_chat = nullptr;
  auto unavailable = name("please fix the login page");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(sessions::kSessionErrors.status(unavailable.error().code), 503);
  EXPECT_EQ(session().name, "New chat");

  *fail = true;
  session().name = "Real name";
  auto failed = name("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(sessions::kSessionErrors.status(failed.error().code), 500);
  EXPECT_EQ(failed.error().message, "disk full while saving store.json");
}

TEST(ContextSummaryPrompt, TranscriptStopsAfterTheEntryCrossing16000) {
  std::vector<records::Message> messages;
  for (int i = 0; i < 100; ++i) {
    messages.push_back(test::make_message("m" + std::to_string(i), "s", i % 2 ? MessageRole::assistant : MessageRole::user,
                                          std::string(500, static_cast<char>('a' + i % 26)), i));
  }
  auto prompt = build_context_summary_prompt(messages);
  ASSERT_TRUE(prompt);
  const std::string head =
      "Summarize the key decisions, facts, and context from this Ombrel chat transcript in 3-5 concise paragraphs. "
      "Focus on what the user needs to know to continue this conversation with a fresh model context. Do not include "
      "filler or formatting.\n\nConversation:\n";
  ASSERT_TRUE(prompt->starts_with(head));
  std::string expected;
  for (int i = 0; i < 32; ++i) {
    expected += (i % 2 ? "Assistant: " : "User: ") + std::string(500, static_cast<char>('a' + i % 26)) + "\n\n";
  }
  EXPECT_EQ(prompt->substr(head.size()), std::string(core::trim(expected)));

  std::vector<records::Message> few = {test::make_message("a", "s", MessageRole::user, "hi", 1),
                                       test::make_message("b", "s", MessageRole::system, "sys", 2),
                                       test::make_message("c", "s", MessageRole::tool, "tool", 3)};
  EXPECT_FALSE(build_context_summary_prompt(few));
}

TEST_F(Generation, SummaryStatuses) {
  app().sessions["done"] = test::make_session("done", "d", 1);
  app().sessions["done"].context_summary = "Earlier summary";
  app().sessions["fresh"] = test::make_session("fresh", "f", 1);
  app().sessions["bad"] = test::make_session("bad", "b", 1, "-bad");
  app().sessions["bad"].context_summary = "x";
  session().model_switched_at = test::at_seconds(5);
  converse(2, 10);
  turn->answer = std::string("  The user fixed the login page.  \n");

  EXPECT_EQ(json::to_text(*summary("done")), R"({"status":"completed","summary":"Earlier summary"})");
  EXPECT_EQ(json::to_text(*summary("fresh")),
            R"({"status":"skipped","reason":"summary exists or not a reset session"})");
  EXPECT_EQ(summary("bad").error().message, "Invalid agent profile identifier");
  EXPECT_EQ(summary("missing").error().message, "Session not found: missing");
  EXPECT_EQ(turn->count(), 0u);

  testing::internal::CaptureStderr();
  EXPECT_EQ(json::to_text(*summary()), R"({"status":"queued"})");
  wait_idle();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(session().context_summary, "The user fixed the login page.");
  EXPECT_NE(log.find("Context summary written for session s"), std::string::npos) << log;
  EXPECT_EQ(turn->calls.at(0).turn.agent_id, "kivo");
  EXPECT_EQ(turn->calls.at(0).content, *build_context_summary_prompt(app().messages["s"]));
  EXPECT_EQ(json::to_text(*summary()), R"({"status":"completed","summary":"The user fixed the login page."})");
}

TEST_F(Generation, SummaryAnswersAndEndings) {
  session().model_switched_at = test::at_seconds(5);
  converse(2, 10);
  struct Case {
    const char* what;
    std::variant<std::string, core::Error> answer;
    std::function<void(store::AppStore&)> during;
    bool fail_save;
    std::optional<std::string> stored;
    std::string line;
  } cases[] = {
      {"4,001 bytes", " " + std::string(4001, 'x'), nullptr, false, std::nullopt, ""},
      {"blank", std::string(" \n "), nullptr, false, std::nullopt, ""},
      {"failed turn", core::Error{"gone", core::ErrorCode::upstream}, nullptr, false, std::nullopt,
       R"([WARN] LLM context summary generation failed: ApiError(502, "gone"))"},
      {"failed save", std::string("Kept in memory"), nullptr, true, "Kept in memory",
       "[sessions] failed to save context summary for session s: disk full while saving store.json"},
      {"4,000 bytes", std::string(4000, 'y') + "\n", nullptr, false, std::string(4000, 'y'),
       "Context summary written for session s"},
  };
  for (auto& c : cases) {
    session().context_summary.reset();
    turn->answer = c.answer;
    *fail = c.fail_save;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(summary()) << c.what;
    wait_idle();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(session().context_summary, c.stored) << c.what;
    if (c.line.empty()) {
      EXPECT_EQ(log.find("ontext summary"), std::string::npos) << c.what << ": " << log;
    } else {
      EXPECT_NE(log.find(c.line), std::string::npos) << c.what << ": " << log;
    }
    if (c.fail_save) EXPECT_EQ(log.find("Context summary written"), std::string::npos) << log;
  }

  // The session goes during the turn: nothing is written anywhere.
  session().context_summary.reset();
  *fail = false;
  turn->answer = std::string("Late summary");
  turn->during = [](store::AppStore& app) {
    app.sessions.erase("s");
    app.messages.erase("s");
  };
  testing::internal::CaptureStderr();
  ASSERT_TRUE(summary());
  wait_idle();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(app().sessions.contains("s"));
  EXPECT_NE(log.find("[sessions] context summary dropped for session s: session no longer exists"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Context summary written"), std::string::npos);
}

TEST_F(Generation, OneSummaryTurnPerSessionAtATime) {
  session().model_switched_at = test::at_seconds(5);
  converse(2, 10);
  turn->answer = core::Error{"no summary"};
  turn->delay = 1000ms;
  testing::internal::CaptureStderr();
  EXPECT_EQ(json::to_text(*summary()), R"({"status":"queued"})");
  EXPECT_EQ(json::to_text(*summary()), R"({"status":"queued"})");
  wait_idle();
  EXPECT_EQ(turn->count(), 1u) << "the second request joined the running turn";
  EXPECT_EQ(json::to_text(*summary()), R"({"status":"queued"})");
  wait_idle();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(turn->count(), 2u) << "a turn that ended without a summary lets the next request try again";

  // One user message and some others make no prompt: "queued", and no turn.
  app().messages["s"] = {test::make_message("a", "s", MessageRole::user, "hi", 1),
                         test::make_message("b", "s", MessageRole::tool, "t", 2)};
  EXPECT_EQ(json::to_text(*summary()), R"({"status":"queued"})");
  wait_idle();
  EXPECT_EQ(turn->count(), 2u);

  ctx.launch_chat = nullptr;
  EXPECT_EQ(sessions::kSessionErrors.status(summary().error().code), 503);
}

}  // namespace
}  // namespace ombrel::sessions
