#include "voice/session/voice_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "support/async.hpp"
#include "support/voice_call.hpp"

namespace ombrel::voice {
namespace {

using Json = nlohmann::json;

TEST(VoiceReaders, ScopesProvidersLocationsAndViews) {
  struct Case {
    const char* what;
    Json input;
    bool ok;
    std::string error;  // checked when set
  };
  const Case scopes[] = {
      {"chat", {{"kind", "chat"}, {"session_id", "s"}, {"agent_id", "a"}}, true, ""},
      {"global", {{"kind", "global"}}, true, ""},
      {"chat without agent", {{"kind", "chat"}, {"session_id", "s"}}, false, "missing field `agent_id`"},
      {"chat with an extra key", {{"kind", "chat"}, {"session_id", "s"}, {"agent_id", "a"}, {"x", 1}}, false, ""},
      {"kind Chat", {{"kind", "Chat"}}, false, "unknown variant `Chat`, expected `chat` or `global`"},
      {"no kind", {{"session_id", "s"}}, false, "missing field `kind`"},
  };
  for (const auto& c : scopes) {
    auto got = read_voice_scope(c.input);
    EXPECT_EQ(got.has_value(), c.ok) << c.what;
    if (!c.error.empty() && !got) EXPECT_EQ(got.error(), c.error) << c.what;
  }
  EXPECT_EQ(*read_voice_scope(scopes[0].input), (VoiceScope{VoiceScope::Kind::chat, "s", "a"}));

  EXPECT_EQ(read_voice_provider("openai"), VoiceProvider::openai);
  EXPECT_EQ(read_voice_provider(Json{{"openai", nullptr}}), VoiceProvider::openai);
  EXPECT_EQ(read_voice_provider("gemini"), VoiceProvider::gemini);
  auto refused = read_voice_provider("OpenAI");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown variant `OpenAI`, expected one of `openai`, `xai`, `gemini`");

  EXPECT_EQ(parse_voice_location(Json{{"lat", 1.5}, {"lon", -2}}), (VoiceLocation{1.5, -2}));
  EXPECT_FALSE(parse_voice_location(Json{{"lat", 1.5}, {"lon", -2}, {"alt", 3}}));
  EXPECT_FALSE(parse_voice_location(Json{{"lat", 1.5}}));

  const Json null_view = nullptr;
  EXPECT_EQ(read_optional_app_view(nullptr), AppView{});
  EXPECT_EQ(read_optional_app_view(&null_view), AppView{});
  auto view = read_app_view(Json{{"page", "chat"}, {"session_id", "s"}, {"agent_id", nullptr},
                                 {"location", {{"lat", 1}, {"lon", 2}}}});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(*view, (AppView{"chat", "s", std::nullopt, VoiceLocation{1, 2}}));
  EXPECT_FALSE(read_app_view(Json{{"page", "chat"}, {"screen", "x"}}));
  EXPECT_EQ(read_voice_style(nullptr), "natural");
  EXPECT_EQ(default_voice_style(), "natural");
}

TEST(VoiceReaders, AppViewPages) {
  const std::pair<std::string, bool> pages[] = {
      {"chat-list_2", true},         {"settings/agents", false}, {std::string(64, 'a'), true},
      {std::string(65, 'a'), false}, {"", true},                 {"caf\xc3\xa9", false},
  };
  for (const auto& [page, ok] : pages) EXPECT_EQ(app_view_page_valid(page), ok) << page;
}

TEST(VoiceReaders, ProviderChangedErrorBytes) {
  const std::pair<std::optional<VoiceProvider>, std::string> cases[] = {
      {VoiceProvider::xai,
       R"({"error":"This profile's voice now uses another provider (provider=xai).","provider":"xai"})"},
      {std::nullopt,
       R"({"error":"This profile's voice now uses another provider (provider=unknown).","provider":"unknown"})"},
  };
  for (const auto& [provider, body] : cases) {
    auto reply = voice_provider_changed_error(provider);
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.buffered_body(), body);
  }
}

TEST(VoiceEvents, RingKeepsTheNewest256InSequenceOrder) {
  auto call = test::make_voice_call("alice");
  boost::asio::io_context io;
  for (int i = 1; i <= 257; ++i) {
    boost::asio::co_spawn(io, push_voice_event(*call, Json{{"n", i}}), boost::asio::detached);
  }
  test::poll(io);
  ASSERT_EQ(call->state.events.size(), 256u);
  EXPECT_EQ(call->state.sequence, 257u);
  EXPECT_EQ(call->state.events.front()->dump(), R"({"event":{"n":2},"sequence":2})");
  std::uint64_t expected = 2;
  for (const auto& entry : call->state.events) EXPECT_EQ(entry.get()["sequence"], expected++);
}

TEST(VoiceEvents, PushesFromManyThreadsStayConsecutive) {
  auto call = test::make_voice_call("alice");
  std::vector<std::unique_ptr<test::ContextThread>> threads;
  for (int t = 0; t < 4; ++t) threads.push_back(std::make_unique<test::ContextThread>());
  std::vector<std::future<void>> done;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 50; ++i) {
      done.push_back(boost::asio::co_spawn(threads[t]->executor(), push_voice_event(*call, Json{{"t", t}}),
                                           boost::asio::use_future));
    }
  }
  for (auto& f : done) f.get();
  ASSERT_EQ(call->state.sequence, 200u);
  std::uint64_t expected = 1;
  for (const auto& entry : call->state.events) EXPECT_EQ(entry.get()["sequence"], expected++);
}

TEST(VoiceSessionState, ResetEndsTheCallAndDropsFramesAndPendingConfirmations) {
  auto call = test::make_voice_call("alice");
  call->frames.live_frame = StoredVoiceFrame{"data:image/jpeg;base64,AA", "screen", 0, 1, 1, {}};
  call->frames.photo_frame = call->frames.live_frame;
  auto [tx, rx] = core::make_reply_slot<bool>();
  call->pending_confirmations.emplace("r1", std::move(tx));
  reset_voice_call_state(*call);
  EXPECT_FALSE(call->active());
  EXPECT_FALSE(call->frames.live_frame || call->frames.photo_frame);
  EXPECT_TRUE(call->pending_confirmations.empty());
  EXPECT_EQ(rx.give_up(), std::nullopt);

  // A held pending lock keeps the table: its holder may be answering.
  auto busy = test::make_voice_call("bob");
  auto [tx2, rx2] = core::make_reply_slot<bool>();
  busy->pending_confirmations.emplace("r2", std::move(tx2));
  {
    auto held = busy->pending_lock.try_lock();
    reset_voice_call_state(*busy);
  }
  EXPECT_FALSE(busy->active());
  EXPECT_EQ(busy->pending_confirmations.size(), 1u);
}

TEST(VoiceSessionState, ProviderIsSetOnce) {
  auto call = test::make_voice_call("alice");
  EXPECT_EQ(call->provider(), std::nullopt);
  EXPECT_TRUE(call->set_provider(VoiceProvider::xai));
  EXPECT_FALSE(call->set_provider(VoiceProvider::gemini));
  EXPECT_EQ(call->provider(), VoiceProvider::xai);
  EXPECT_EQ(call->actor(), "alice");
}

}  // namespace
}  // namespace ombrel::voice
