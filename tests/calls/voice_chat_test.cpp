#include "calls/chat/voice_chat.hpp"

#include <gtest/gtest.h>

#include "calls/route_errors.hpp"
#include "voice_calls_fixture.hpp"
#include "store/store_writes.hpp"

namespace ombrel::calls {
namespace {

class VoiceChat : public ::testing::Test, public test::VoiceCallsFixture {};

TEST_F(VoiceChat, ResolvesTheChatOrRefusesIt) {
  add_chat("s1", "work");
  add_chat("old", "work", true);
  add_chat("k1", "kivo");
  struct Case {
    const char* what;
    std::string session;
    std::string agent;
    int status;  // 0: resolved
    std::string message;
  };
  const Case cases[] = {
      {"resolved", "s1", "work", 0, ""},
      {"archived", "old", "work", 409, "Archived chats are read-only for voice"},
      {"another agent's chat", "k1", "work", 409, "Session k1 belongs to agent kivo, not work"},
      {"unknown chat", "nope", "work", 404, "Session not found: nope"},
      {"unknown agent", "s1", "ghost", 404, "Unknown voice target"},
      {"empty session id", "", "work", 404, "Unknown voice target"},
      {"65-byte agent id", "s1", std::string(65, 'a'), 404, "Unknown voice target"},
  };
  for (const auto& c : cases) {
    auto got = run(resolve_voice_chat(ctx, c.session, c.agent));
    if (c.status == 0) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message;
      EXPECT_EQ(got->id, c.session);
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(calls::kCallErrors.status(got.error().code), c.status) << c.what;
    EXPECT_EQ(got.error().message, c.message) << c.what;
  }
}

TEST_F(VoiceChat, IdsOutOfRangeAreRefusedBeforeTheStoreIsRead) {
  // The store is held for writing: a lookup would wait forever.
  auto held = ctx.store->try_write(store::StoreWriteKey{});
  ASSERT_TRUE(held);
  auto got = run(resolve_voice_chat(ctx, std::string(257, 's'), "work"));
  ASSERT_FALSE(got);
  EXPECT_EQ(calls::kCallErrors.status(got.error().code), 404);
  EXPECT_EQ(got.error().message, "Unknown voice target");
  held.reset();

  // A 64-byte agent id goes on to the store: an agent of that name is found.
  const std::string agent(64, 'a');
  app().agents[agent].id = agent;
  add_chat("s64", agent);
  auto found = run(resolve_voice_chat(ctx, "s64", agent));
  ASSERT_TRUE(found) << found.error().message;
}

TEST_F(VoiceChat, AppViews) {
  add_chat("s1", "work");
  add_chat("old", "work", true);
  struct Case {
    voice::AppView view;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"chat-list_2", std::nullopt, std::nullopt, std::nullopt}, 0, ""},
      {{"settings/agents", std::nullopt, std::nullopt, std::nullopt}, 400, "Invalid app view"},
      {{std::string(65, 'p'), std::nullopt, std::nullopt, std::nullopt}, 400, "Invalid app view"},
      {{"chat", "s1", std::nullopt, std::nullopt}, 400, "App view requires both session and agent"},
      {{"chat", std::nullopt, "work", std::nullopt}, 400, "App view requires both session and agent"},
      {{"chat", "s1", "work", std::nullopt}, 0, ""},
      {{"chat", "old", "work", std::nullopt}, 409, "Archived chats are read-only for voice"},
  };
  for (const auto& c : cases) {
    auto got = run(validate_app_view(ctx, c.view));
    if (c.status == 0) {
      EXPECT_TRUE(got) << c.view.page << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << c.view.page;
    EXPECT_EQ(calls::kCallErrors.status(got.error().code), c.status);
    EXPECT_EQ(got.error().message, c.message);
  }
}

}  // namespace
}  // namespace ombrel::calls
