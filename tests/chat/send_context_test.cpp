// The voice hand-off's text comparison and its stored user message.

#include "chat/send/send_context.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "store/app_store.hpp"
#include "support/voice_call.hpp"

namespace {

namespace chat = ombrel::chat;
namespace records = ombrel::records;
using records::MessageRole;

TEST(SameNormalizedText, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Open the  pod\tbay doors", "open the pod bay doors?!.,", true},
      {"  ÉCOLE\u00a0d'été!\u2003", "école d'ÉTÉ", true},  // full case mapping, Unicode white space
      {"Straße", "STRASSE", false},                       // lower-casing, not case folding
      {"İ", "i\u0307", true},                              // one character lowers to two
      {"open the pod bay doors", "open the pod bay doors now", false},
      {"what?", "what", true},
      {"...", "", false},  // nothing left on the first side
      {"", "", false},
      {" \n ", " ", false},
      {"a, b", "a b", false},  // only trailing punctuation goes
  };
  for (const auto& c : cases) EXPECT_EQ(chat::same_normalized_text(c.a, c.b), c.same) << c.a << " | " << c.b;
  EXPECT_EQ(chat::normalize_send_text("  Hello,\n  WORLD!? "), "hello, world");
}

records::Message context_message(std::string id, MessageRole role, std::string content,
                         std::optional<std::string> client_id = std::nullopt) {
  records::Message m;
  m.id = std::move(id);
  m.session_id = "s";
  m.role = role;
  m.content = std::move(content);
  m.client_message_id = std::move(client_id);
  return m;
}

chat::SendMessagePayload request(std::string content, std::optional<std::string> client_id = std::nullopt) {
  chat::SendMessagePayload p;
  p.session_id = "s";
  p.agent_id = "kivo";
  p.content = std::move(content);
  p.client_message_id = std::move(client_id);
  return p;
}

TEST(VoiceHandoffUserMessage, MatchesOnlyTheHandoffsOwnSend) {
  ombrel::store::AppStore store;
  store.messages["s"] = {context_message("u0", MessageRole::user, "earlier"), context_message("h", MessageRole::user, "Turn on the lights.", "c1")};
  chat::SendContext handoff;
  handoff.voice_handoff_message = context_message("h", MessageRole::user, "Turn on the lights.", "c1");

  EXPECT_EQ(chat::voice_handoff_user_message(store, request("turn on   the LIGHTS", "c1"), handoff)->id, "h");
  EXPECT_FALSE(chat::voice_handoff_user_message(store, request("turn on the lights", "c1"), chat::SendContext{}));
  EXPECT_FALSE(chat::voice_handoff_user_message(store, request("turn on the lights", " c1"), handoff));
  EXPECT_FALSE(chat::voice_handoff_user_message(store, request("turn on the lights"), handoff));
  EXPECT_FALSE(chat::voice_handoff_user_message(store, request("turn on the lights please", "c1"), handoff));
  auto other_session = request("turn on the lights", "c1");
  other_session.session_id = "t";
  EXPECT_FALSE(chat::voice_handoff_user_message(store, other_session, handoff));

  // Without client ids on both sides the texts decide.
  chat::SendContext no_id;
  no_id.voice_handoff_message = context_message("u0", MessageRole::user, "Earlier");
  EXPECT_EQ(chat::voice_handoff_user_message(store, request("earlier!"), no_id)->id, "u0");

  // The stored copy must be a user message, and no run may own it yet.
  store.messages["s"].edit()[0].role = MessageRole::assistant;
  EXPECT_FALSE(chat::voice_handoff_user_message(store, request("earlier!"), no_id));
  records::ChatRun run;
  run.run_id = "r";
  run.user_message_id = "h";
  store.chat_runs.emplace("r", run);
  EXPECT_FALSE(chat::voice_handoff_user_message(store, request("turn on the lights", "c1"), handoff));
}

chat::VoiceLaunchSettings settings_with(std::optional<std::string> provider, std::optional<std::string> note = std::nullopt,
                                        std::optional<bool> quick = std::nullopt) {
  chat::VoiceLaunchSettings s;
  s.provider = std::move(provider);
  s.location_note = std::move(note);
  s.quick = quick;
  return s;
}

chat::SendContext live_context(std::shared_ptr<ombrel::voice::VoiceSession> call,
                               std::optional<chat::VoiceLaunchSettings> settings = std::nullopt) {
  chat::SendContext c;
  c.voice_launch_settings = std::move(settings);
  c.live_voice = chat::LiveVoiceContext{std::move(call), "s", "kivo"};
  return c;
}

TEST(VoiceLaunchSettingsRegistry, EntriesOlderThanSixHoursGoAtTheNextInsertion) {
  chat::VoiceLaunchSettingsRegistry registry;
  const ombrel::core::Clock::MonoTime t0{};
  registry.insert("six-hours", settings_with("p"), t0);
  registry.insert("almost", settings_with("m"), t0 + std::chrono::minutes(1));
  const auto now = t0 + std::chrono::hours(6);
  registry.insert("almost", settings_with(std::nullopt, "replaced"), t0 + std::chrono::minutes(1));  // no pruning yet
  EXPECT_EQ(registry.size(), 2u);
  registry.insert("new", settings_with(std::nullopt, std::nullopt, true), now);
  EXPECT_EQ(registry.find("six-hours"), std::nullopt);  // 21,600 s old
  EXPECT_EQ(registry.find("almost"), settings_with(std::nullopt, "replaced"));  // 5 h 59 min
  EXPECT_EQ(registry.find("new"), settings_with(std::nullopt, std::nullopt, true));
  // Whole seconds count: 21,599.999 s is not over the limit, 21,600 s is.
  registry.insert("later", {}, now + std::chrono::milliseconds(59999));
  EXPECT_TRUE(registry.find("almost"));
  registry.insert("later", {}, now + std::chrono::seconds(60));
  EXPECT_FALSE(registry.find("almost"));
}

TEST(PrepareChatLaunch, HandsVoiceContextToTheRun) {
  chat::VoiceLaunchSettingsRegistry settings;
  ombrel::voice::VoiceCallRegistry calls;
  bool gate_open = true;
  const chat::LiveVoiceGate gate = [&](const ombrel::voice::VoiceSession&) { return gate_open; };
  records::ChatRun run;
  run.run_id = "r1";
  run.ombrel_session_id = "s";
  run.agent_id = "kivo";
  const ombrel::core::Clock::MonoTime now{};

  chat::prepare_chat_launch(run, chat::SendContext{}, settings, calls, now, gate);
  EXPECT_EQ(settings.size(), 0u);
  EXPECT_TRUE(calls.calls.empty());

  auto call = ombrel::test::make_voice_call("op");
  chat::prepare_chat_launch(run, live_context(call, settings_with("p", std::nullopt, false)), settings, calls, now, gate);
  EXPECT_EQ(settings.find("r1"), settings_with("p", std::nullopt, false));
  ASSERT_TRUE(calls.calls.contains("r1"));
  EXPECT_EQ(calls.calls.at("r1").lock(), call);

  // A call of another chat or agent, or one whose gate is closed, is not bound.
  for (auto [session, agent, open] : {std::tuple{"other", "kivo", true}, std::tuple{"s", "work", true},
                                      std::tuple{"s", "kivo", false}}) {
    gate_open = open;
    records::ChatRun next = run;
    next.run_id = std::string("r-") + session + agent + (open ? "1" : "0");
    next.ombrel_session_id = session;
    next.agent_id = agent;
    chat::prepare_chat_launch(next, live_context(call), settings, calls, now, gate);
    EXPECT_FALSE(calls.calls.contains(next.run_id)) << next.run_id;
  }

  // Binding a new run drops bindings whose call ended or whose gate closed.
  gate_open = true;
  auto ended = ombrel::test::make_voice_call("op");
  calls.calls.emplace("r-ended", ended);
  ended.reset();
  auto closed = ombrel::test::make_voice_call("closed");
  calls.calls.emplace("r-closed", closed);
  const chat::LiveVoiceGate selective = [](const ombrel::voice::VoiceSession& c) { return c.actor() != "closed"; };
  run.run_id = "r2";
  chat::prepare_chat_launch(run, live_context(call), settings, calls, now, selective);
  EXPECT_EQ(calls.calls.size(), 2u);
  EXPECT_TRUE(calls.calls.contains("r1") && calls.calls.contains("r2"));
}

}  // namespace
