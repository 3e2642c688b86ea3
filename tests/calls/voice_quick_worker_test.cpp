// A quick answer and its later card through the real quick-worker client
// and the stand-in's scripted worker process.

#include <gtest/gtest.h>

#include "../tovrin/platform_env.hpp"
#include "calls/voice_cards.hpp"
#include "calls/voice_quick_answer.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "voice/quick/quick_worker.hpp"
#include "voice_quick_fixture.hpp"
#include "support/service_context.hpp"

namespace ombrel::calls {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;

TEST(QuickWorkerRoad, AnswerThenCardByReference) {
  ft::FakeTovrin platform(Json{{"profiles", {{"work", Json::object()}}}});
  test::PlatformEnv env(platform.env());
  const Json weather = {{"kind", "weather"},
                        {"title", "Lyon today"},
                        {"weather", {{"unit", "C"}, {"now", {{"temp", 21.46}, {"icon", "sun"}}}}}};
  const Json play = {
      {"ops",
       {{"answer", {{"reply", {{"kind", "answer"}, {"speech", " Sunny, 21 degrees. "}, {"card_ref", "ab12"},
                               {"steps", 2}, {"trace", "weather lookup"}}}}},
        {"card_ref", {{"reply", {{"kind", "card"}, {"card", weather}}}}}}}};
  ft::set_rules(platform.home(), Json::array({{{"id", "quick"},
                                               {"surface", "interp"},
                                               {"match", {{"script", {{"contains", "OM_QUICK_FD"}}}}},
                                               {"do", {{"quick_worker", play}}}}}));
  test::ContextThread context;
  // A manual clock: the ready wait and the deadlines never pass on a busy
  // machine, the replies decide.
  core::ManualClock clock;
  auto workers =
      std::make_shared<voice::QuickWorkers>(test::shared_layout_from_environment(), context.executor(),
                                            ombrel::test::service_context_on(clock));
  test::VoiceQuickFixture f;
  f.room.quick_worker = voice::quick_worker_port(core::default_blocking_pool(), workers, test::shared_layout_from_environment());
  f.call->place.location = voice::VoiceLocation{45.76, 4.84};

  auto answer = test::get(context.spawn(quick_voice_answer(f.room, "weather?", std::nullopt, *f.call)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->speech, "Sunny, 21 degrees.");
  EXPECT_EQ(answer->card_ref, "ab12");
  test::get(context.spawn(request_card_by_ref(f.room, *answer->card_ref, "h-7", f.call)));
  workers->stop();

  const auto requests = ft::read_calls(platform.home(), "quick", "request");
  ASSERT_EQ(requests.size(), 2u);
  const Json& asked = requests[0]["details"];
  EXPECT_EQ(asked.at("op"), "answer");
  EXPECT_EQ(asked.at("text"), "weather?");
  EXPECT_EQ(asked.at("location").at("lat"), 45.76);
  EXPECT_EQ(requests[1]["details"].at("ref"), "ab12");

  const auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("type"), "transcript");
  EXPECT_EQ(events[1], (Json{{"type", "card"},
                             {"handoff_id", "h-7"},
                             {"card", {{"kind", "weather"},
                                       {"title", "Lyon today"},
                                       {"weather", {{"unit", "C"}, {"now", {{"icon", "sun"}, {"temp", 21.5}}}}}}}}));
  ft::end_fakes(platform.home());
}

}  // namespace
}  // namespace ombrel::calls
