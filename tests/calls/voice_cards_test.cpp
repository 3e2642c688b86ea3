#include "calls/voice_cards.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "voice_quick_fixture.hpp"

namespace ombrel::calls {
namespace {

using Json = nlohmann::json;

const Json kGoodCard = {{"kind", "summary"}, {"title", "T"}, {"summary", "S"}};

TEST(AnswerCards, WhichRunsGetACard) {
  EXPECT_FALSE(answer_card_wanted(true, "  " + std::string(23, 'a') + "\n"));
  EXPECT_TRUE(answer_card_wanted(true, "  " + std::string(24, 'a') + "\n"));
  EXPECT_FALSE(answer_card_wanted(false, std::string(200, 'a')));
}

TEST(AnswerCards, AnswerCardRequestAndEvent) {
  test::VoiceQuickFixture f;
  f.app().agents["kivo"].metadata = Json{{"voice_work", {{"provider", "vp"}, {"model", "vm"}, {"reasoning", "profile"}}}};
  const std::string secret = "sk-" + std::string(40, 'A');
  const std::string answer = secret + " " + std::string(9000, 'x');
  f.scripted->replies.push_back(Json{{"kind", "card"}, {"card", kGoodCard}});
  test::run_sync(f.io, request_answer_card(f.room, std::string(3000, 'q'), answer, "h-1", f.call));

  ASSERT_EQ(f.scripted->requests.size(), 1u);
  const Json& sent = f.scripted->requests[0];
  EXPECT_EQ(sent.at("op"), "card");
  EXPECT_EQ(sent.at("question"), std::string(2000, 'q'));
  const std::string sent_answer = sent.at("answer");
  EXPECT_LE(sent_answer.size(), 6000u);
  EXPECT_EQ(sent_answer.find(secret), std::string::npos);
  EXPECT_EQ(sent.at("provider"), "vp");
  EXPECT_EQ(sent.at("model"), "vm");
  EXPECT_TRUE(sent.at("reasoning").is_null());
  EXPECT_TRUE(sent.at("now").is_string());
  EXPECT_EQ(f.events(), (std::vector<Json>{{{"type", "card"}, {"handoff_id", "h-1"}, {"card", kGoodCard}}}));
}

TEST(AnswerCards, CardByRefSendsTheReferenceAsItCame) {
  test::VoiceQuickFixture f;
  f.scripted->replies.push_back(Json{{"kind", "card"}, {"card", kGoodCard}});
  test::run_sync(f.io, request_card_by_ref(f.room, "", "h-2", f.call));
  ASSERT_EQ(f.scripted->requests.size(), 1u);
  EXPECT_EQ(f.scripted->requests[0],
            (Json{{"op", "card_ref"}, {"ref", ""}, {"provider", nullptr}, {"model", nullptr}, {"reasoning", "low"}}));
  ASSERT_EQ(f.events().size(), 1u);
  EXPECT_EQ(f.events()[0].at("handoff_id"), "h-2");
}

TEST(AnswerCards, NoCardEvent) {
  struct Row {
    const char* name;
    std::optional<Json> reply;
    bool quick_off = false;
    bool end_call = false;
    bool feature_off = false;
    bool asked = true;
  };
  const std::vector<Row> rows = {
      {"reply of kind answer", Json{{"kind", "answer"}, {"card", kGoodCard}}},
      {"rejected card", Json{{"kind", "card"}, {"card", {{"kind", "Summary"}, {"title", "T"}}}}},
      {"card key missing", Json{{"kind", "card"}}},
      {"reply not an object", Json::array({"card"})},
      {"no reply", std::nullopt},
      {"call ended while the worker worked", Json{{"kind", "card"}, {"card", kGoodCard}}, false, true},
      {"live voice switched off", Json{{"kind", "card"}, {"card", kGoodCard}}, false, false, true},
      {"quick answers off", Json{{"kind", "card"}, {"card", kGoodCard}}, true, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::VoiceQuickFixture f;
    if (row.quick_off) f.app().agents["kivo"].metadata = Json{{"voice_work", {{"quick", false}}}};
    if (row.end_call) f.scripted->while_asked = [&] { voice::reset_voice_call_state(*f.call); };
    f.room.live_voice_feature = !row.feature_off;
    f.scripted->replies.push_back(row.reply);
    f.scripted->replies.push_back(row.reply);
    test::run_sync(f.io, request_answer_card(f.room, "q", std::string(40, 'a'), "h", f.call));
    test::run_sync(f.io, request_card_by_ref(f.room, "ab", "h", f.call));
    EXPECT_EQ(f.scripted->requests.size(), row.asked ? 2u : 0u);
    EXPECT_TRUE(f.events().empty());
  }
}

TEST(AnswerCards, ConcurrentTasksKeepTheirHandoffIds) {
  test::VoiceQuickFixture f;
  // Each reply names its request, and comes back only after the other task
  // had its turn.
  f.room.quick_worker.ask = [](std::string, Json request,
                         std::chrono::steady_clock::duration) -> boost::asio::awaitable<std::optional<std::string>> {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    const std::string title = request.at("op") == "card" ? "from answer" : "from ref";
    co_return json::dump(Json{{"kind", "card"}, {"card", {{"kind", "summary"}, {"title", title}, {"summary", "S"}}}});
  };
  start_answer_card(f.io.get_executor(), f.room, "q", std::string(40, 'a'), "h-answer", f.call);
  start_card_by_ref(f.io.get_executor(), f.room, "ab", "h-ref", f.call);
  f.io.run();
  const auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.at("handoff_id"), e.at("card").at("title") == "from answer" ? "h-answer" : "h-ref");
  }
}

}  // namespace
}  // namespace ombrel::calls
