#include "chat/intake/steering.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runs/events/run_events.hpp"
#include "store/app_store.hpp"

namespace ombrel::chat {
namespace {

records::Message user_message(std::string id, std::string content, std::string client_id) {
  records::Message m;
  m.id = std::move(id);
  m.session_id = "s1";
  m.content = std::move(content);
  m.client_message_id = std::move(client_id);
  return m;
}

std::vector<std::string> ids(const std::vector<records::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.id);
  return out;
}

class Steering : public ::testing::Test {
 protected:
  Steering() {
    auto& list = store.messages["s1"];
    list.push_back(user_message("m1", "first", "steer-1"));
    list.push_back(user_message("plain", "not steering", "c-1"));
    list.push_back(user_message("m2", "second", "steer-2"));
    list.push_back(user_message("orphan", "no state", "steer-3"));
    store.chat_steering["m1"] = records::attached_steering("R");
    store.chat_steering["m2"] = records::attached_steering("R");
  }
  store::AppStore store;
  runs::LiveRunRegistry live;
  core::ManualClock clock;
};

TEST_F(Steering, ARunGetsItsOwnSteeringInStoredOrderAndOthersDoNot) {
  live.touch("S", clock);
  EXPECT_TRUE(apply_steering(store, live, "s1", "S").empty());
  EXPECT_FALSE(live.is_live("S", clock));  // nothing pending ends the run's liveness

  live.touch("R", clock);
  EXPECT_EQ(ids(apply_steering(store, live, "s1", "R")), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(live.is_live("R", clock));
  // Still claimed and not consumed: returned again on the next pass.
  EXPECT_EQ(ids(apply_steering(store, live, "s1", "R")), (std::vector<std::string>{"m1", "m2"}));

  records::mark_steering_consumed(store.chat_steering["m1"]);
  EXPECT_EQ(ids(apply_steering(store, live, "s1", "R")), (std::vector<std::string>{"m2"}));
  records::mark_steering_consumed(store.chat_steering["m2"]);
  EXPECT_TRUE(apply_steering(store, live, "s1", "R").empty());
  EXPECT_FALSE(live.is_live("R", clock));
}

TEST_F(Steering, AReleasedMessageGoesToALaterRunButNotBackToTheRunThatFailedIt) {
  records::release_steering(store.chat_steering["m1"]);
  records::release_steering(store.chat_steering["m2"]);
  store.chat_steering["m1"].failed_run_id = "R";
  store.chat_steering["m2"].failed_run_id = "R";

  EXPECT_TRUE(apply_steering(store, live, "s1", "R").empty());
  EXPECT_EQ(ids(apply_steering(store, live, "s1", "S")), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(store.chat_steering["m1"].run_id, "S");
  EXPECT_FALSE(store.chat_steering["m1"].failed_run_id.has_value());
  // A missing session has nothing pending.
  EXPECT_TRUE(apply_steering(store, live, "nope", "S").empty());
}

TEST(SteeringPrompt, NumbersTheMessagesAndAddsTheDraftWhenThereIsOne) {
  records::Message text = user_message("a", "  keep it short \n", "steer-a");
  records::Message image = user_message("b", " ", "steer-b");
  image.attachments.emplace().emplace_back();
  records::Message empty = user_message("c", "", "steer-c");
  records::Message lines = user_message("d", "one\ntwo", "steer-d");
  const std::vector<records::Message> steering{text, image, empty, lines};

  const std::string opening(kSteeringPromptOpening);
  EXPECT_EQ(opening.size(), 249u);
  const std::string numbered = "1. keep it short\n2. [image attachment]\n3. [empty steering message]\n4. one\ntwo\n";
  EXPECT_EQ(compose_steering_prompt(" \n D \n", steering),
            opening + numbered + "\nDraft answer produced before the steering arrived:\nD\n\nReturn the final answer only, "
                                 "updated with the steering above.");
  EXPECT_EQ(compose_steering_prompt(" \t\n", steering), opening + numbered);
}

}  // namespace
}  // namespace ombrel::chat
