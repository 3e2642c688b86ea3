// Send admission helpers: the send-lock registry, prior sends and the
// attachment-mention test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/intake/admission.hpp"
#include "store/app_store.hpp"

namespace {

namespace chat = ombrel::chat;
namespace records = ombrel::records;
using records::MessageRole;

TEST(SendLockRegistry, SameSessionSharesOneLock) {
  chat::SendLockRegistry registry;
  const auto a = registry.lock_for("s1");
  EXPECT_EQ(registry.lock_for("s1"), a);
  EXPECT_NE(registry.lock_for("s2"), a);
}

TEST(SendLockRegistry, IdleLocksArePrunedAtTheLimit) {
  chat::SendLockRegistry registry;
  for (int i = 0; i < 300; ++i) registry.lock_for("s" + std::to_string(i));  // released at once
  EXPECT_LE(registry.size(), chat::SendLockRegistry::kSoftLimit);
}

TEST(SendLockRegistry, WithEveryLockBusyANewSessionGetsAnUnregisteredLock) {
  chat::SendLockRegistry registry;
  std::vector<chat::SendLock> held;
  for (std::size_t i = 0; i < chat::SendLockRegistry::kSoftLimit; ++i) held.push_back(registry.lock_for("s" + std::to_string(i)));
  const auto extra = registry.lock_for("new");
  ASSERT_TRUE(extra);
  EXPECT_EQ(registry.size(), chat::SendLockRegistry::kSoftLimit);
  EXPECT_NE(registry.lock_for("new"), extra);
  // A held session still gets its own lock back.
  EXPECT_EQ(registry.lock_for("s7"), held[7]);
  // Once one is released, the next new session prunes it and is registered.
  held.pop_back();
  const auto registered = registry.lock_for("newer");
  EXPECT_EQ(registry.lock_for("newer"), registered);
}

records::Message message(std::string id, MessageRole role, std::optional<std::string> client_id = std::nullopt,
                         std::optional<std::string> provider = std::nullopt) {
  records::Message m;
  m.id = std::move(id);
  m.session_id = "s";
  m.role = role;
  m.client_message_id = std::move(client_id);
  m.provider = std::move(provider);
  return m;
}

TEST(FindPriorSend, MatchesTheTrimmedIdAndSkipsVoiceReplies) {
  ombrel::store::AppStore store;
  store.messages["s"] = {
      message("u0", MessageRole::user, " padded "),
      message("u1", MessageRole::user, "id"),
      message("t1", MessageRole::tool),
      message("a1", MessageRole::assistant, std::nullopt, "google-gemini-live-voice"),
      message("a2", MessageRole::assistant, std::nullopt, "openrouter"),
      message("u2", MessageRole::user, "lonely"),
      message("a3", MessageRole::assistant, std::nullopt, "xai-grok-voice"),
  };
  const auto prior = chat::find_prior_send(store, "s", std::string(" id "));
  ASSERT_TRUE(prior);
  EXPECT_EQ(prior->user_message.id, "u1");
  ASSERT_TRUE(prior->reply);
  EXPECT_EQ(prior->reply->id, "a2");

  const auto unanswered = chat::find_prior_send(store, "s", std::string("lonely"));
  ASSERT_TRUE(unanswered);
  EXPECT_FALSE(unanswered->reply);

  EXPECT_FALSE(chat::find_prior_send(store, "s", std::string("padded")));  // the stored id is not trimmed
  EXPECT_FALSE(chat::find_prior_send(store, "s", std::string("   ")));
  EXPECT_FALSE(chat::find_prior_send(store, "s", std::nullopt));
  EXPECT_FALSE(chat::find_prior_send(store, "other", std::string("id")));
}

TEST(MessageMentionsAttachment, Table) {
  const std::vector<records::ChatImageAttachment> one = {{"a", "f.png", "image/png", "", {}}};
  const std::vector<records::ChatImageAttachment> none;
  EXPECT_TRUE(chat::message_mentions_attachment("Please REVIEW the Attached file", std::nullopt));
  EXPECT_FALSE(chat::message_mentions_attachment("Please review the attached file", one));
  EXPECT_TRUE(chat::message_mentions_attachment("see ![x](y)", none));
  EXPECT_TRUE(chat::message_mentions_attachment("<IMG src=x>", std::nullopt));
  EXPECT_FALSE(chat::message_mentions_attachment("an image, not attached", std::nullopt));
}

}  // namespace
