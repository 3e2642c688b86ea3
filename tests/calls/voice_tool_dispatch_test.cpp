#include "calls/tools/voice_tool_dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "support/wait.hpp"
#include "voice_tools_fixture.hpp"

namespace ombrel::calls {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

class VoiceToolDispatch : public ::testing::Test, public test::VoiceToolsFixture {
 protected:
  VoiceToolDispatch() {
    add_chat("s1", "work");
  }

  static voice::Action tool_request(std::string op, std::string id, std::string session = "", std::string agent = "") {
    voice::Action a;
    a.request_id = std::move(id);
    a.op = std::move(op);
    if (!session.empty()) a.session_id = std::move(session);
    if (!agent.empty()) a.agent_id = std::move(agent);
    return a;
  }

  static voice::Action send(std::string id, std::string text = "hello") {
    auto a = tool_request("send", std::move(id), "s1", "work");
    a.content = std::move(text);
    return a;
  }

  sessions::ApiResult<json> dispatch(voice::VoiceSession& call, const voice::Action& a) {
    return on_runtime(dispatch_voice_tool_request(room, a, call));
  }

  std::future<sessions::ApiResult<json>> start(voice::VoiceSession& call, const voice::Action& a) {
    return runtime.spawn(dispatch_voice_tool_request(room, a, call));
  }

  // The types of the call's events, oldest first.
  std::vector<std::string> event_types(voice::VoiceSession& call) {
    return on_runtime([](voice::VoiceSession& c) -> asio::awaitable<std::vector<std::string>> {
      auto guard = co_await c.state_lock.lock();
      std::vector<std::string> out;
      for (const auto& e : c.state.events) out.push_back(e.get()["event"]["type"].get<std::string>());
      co_return out;
    }(call));
  }

  std::size_t count(voice::VoiceSession& call, const std::string& type) {
    const auto types = event_types(call);
    return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
  }

  // What the decision route does: take the entry under the lock and answer.
  bool decide(voice::VoiceSession& call, const std::string& id, bool approved) {
    return on_runtime([](voice::VoiceSession& c, std::string rid, bool ok) -> asio::awaitable<bool> {
      auto guard = co_await c.pending_lock.lock();
      auto it = c.pending_confirmations.find(rid);
      if (it == c.pending_confirmations.end()) co_return false;
      auto sender = std::move(it->second);
      c.pending_confirmations.erase(it);
      co_return sender.deliver(ok);
    }(call, id, approved));
  }

  void wait_proposed(voice::VoiceSession& call, std::size_t n = 1) {
    test::wait_or_throw([&] { return count(call, "action_proposed") >= n; }, "a proposal");
  }

};

TEST_F(VoiceToolDispatch, IdenticalRetryIsAnsweredFromTheCache) {
  auto call = open_call();
  auto first = dispatch(*call, tool_request("status", "r1", "s1", "work"));
  ASSERT_TRUE(first) << first.error().message;
  add_run("later", "s1", records::ChatRunStatus::running, 500);
  auto again = dispatch(*call, tool_request("status", "r1", "s1", "work"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(count(*call, "action_completed"), 1u);

  auto other = tool_request("status", "r1", "s1", "kivo");
  auto reused = dispatch(*call, other);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().code, core::ErrorCode::conflict);
  EXPECT_EQ(reused.error().message, kVoiceRequestIdReused);
  EXPECT_EQ(*dispatch(*call, tool_request("status", "r1", "s1", "work")), *first);
}

// A retry's reply is written around the text stored with the result: its
// bytes must be those of a reply written from the value, whatever the
// names, messages and request id hold.
TEST_F(VoiceToolDispatch, CachedRepliesAreTheBytesOfAFreshOne) {
  const std::string secret = "sk-" + std::string(40, 'A');
  app().sessions["s1"].name = "R\xc3\xa9union \xe4\xbc\x9a\xe8\xad\xb0 \xf0\x9f\x8e\x99 deploy " + secret;
  add_chat("s2", "work").name = "tab\there \"quoted\" back\\slash \x7f";
  app().messages["s1"] = {
      test::make_message("m1", "s1", records::MessageRole::user, "\xc3\xa7" "a va? token " + secret, 101),
      test::make_message("m2", "s1", records::MessageRole::assistant, "\xe6\x97\xa5\xe6\x9c\xac \"ok\"", 102)};
  add_run("live", "s1", records::ChatRunStatus::running, 150);
  auto call = open_call();

  const voice::Action reads[] = {
      tool_request("context", "ctx \"\xc3\xa9\" \\"),
      tool_request("history", "hist-\xf0\x9f\x8e\x99", "s1", "work"),
      tool_request("status", "st", "s2", "work"),
  };
  for (const auto& a : reads) {
    const std::string fresh = on_runtime(voice_action_reply_text(room, *call, a));
    const std::string retried = on_runtime(voice_action_reply_text(room, *call, a));
    const auto value = dispatch(*call, a);
    ASSERT_TRUE(value) << a.op;
    const std::string written = ombrel::json::dump(voice::voice_action_reply(a.request_id, *value));
    EXPECT_EQ(fresh, written) << a.op;
    EXPECT_EQ(retried, written) << a.op;
    EXPECT_EQ(written.find("sk-AAAA"), std::string::npos) << written;
  }
  EXPECT_EQ(count(*call, "action_completed"), std::size(reads));

  // A failed operation: the first reply is the failure, the retry's the
  // cached failure object.
  auto pending = runtime.spawn(voice_action_reply_text(room, *call, send("fail-\xc3\xa9")));
  wait_proposed(*call);
  EXPECT_TRUE(decide(*call, "fail-\xc3\xa9", true));
  const std::string failed = test::get(pending);
  EXPECT_EQ(nlohmann::json::parse(failed)["ok"], false);
  const std::string retried = on_runtime(voice_action_reply_text(room, *call, send("fail-\xc3\xa9")));
  const auto value = dispatch(*call, send("fail-\xc3\xa9"));
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["status"], "failed");
  EXPECT_EQ(retried, ombrel::json::dump(voice::voice_action_reply("fail-\xc3\xa9", *value)));
}

TEST_F(VoiceToolDispatch, DeniedSendIsRefusedAndCached) {
  auto call = open_call();
  auto pending = start(*call, send("r1"));
  wait_proposed(*call);
  EXPECT_TRUE(decide(*call, "r1", false));
  auto got = test::get(pending);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"({"accepted":false,"message":"No action was performed.","status":"denied_or_expired"})");
  EXPECT_EQ(event_types(*call), (std::vector<std::string>{"action_proposed", "action_resolved"}));

  // The retry is not put to the person again.
  EXPECT_EQ(*dispatch(*call, send("r1")), *got);
  EXPECT_EQ(count(*call, "action_proposed"), 1u);
  EXPECT_TRUE(driven_requests().empty());
}

TEST_F(VoiceToolDispatch, UnansweredSendExpiresAndALateDecisionFindsNothing) {
  auto call = open_call();
  auto pending = start(*call, send("r1"));
  wait_proposed(*call);
  test::wait_or_throw([&] { return clock->sleeper_count() > 0; }, "the confirmation wait");
  clock->advance(kVoiceConfirmationWindow);
  auto got = test::get(pending);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["status"], "denied_or_expired");
  EXPECT_FALSE(decide(*call, "r1", true));
  EXPECT_TRUE(driven_requests().empty());
}

TEST_F(VoiceToolDispatch, ApprovedSendRunsOnce) {
  auto call = open_call();
  auto pending = start(*call, send("r1"));
  wait_proposed(*call);
  EXPECT_TRUE(decide(*call, "r1", true));
  auto got = test::get(pending);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["accepted"], true);
  EXPECT_EQ(driven_requests().size(), 1u);
  EXPECT_EQ(event_types(*call), (std::vector<std::string>{"action_proposed", "action_completed"}));
}

TEST_F(VoiceToolDispatch, SteerApprovedAfterTheChatWentIsNotCached) {
  auto call = open_call();
  auto steer = send("r1", "faster");
  steer.op = "steer";
  steer.run_id = "run-1";
  auto pending = start(*call, steer);
  wait_proposed(*call);
  app().sessions.erase("s1");
  EXPECT_TRUE(decide(*call, "r1", true));
  auto got = test::get(pending);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, core::ErrorCode::not_found);
  EXPECT_EQ(count(*call, "action_completed"), 0u);
  // Not cached: once the chat is back, the same id is put to the person
  // afresh.
  add_chat("s1", "work");
  auto again = start(*call, steer);
  wait_proposed(*call, 2);
  EXPECT_TRUE(decide(*call, "r1", false));
  EXPECT_TRUE(test::get(again));
}

TEST_F(VoiceToolDispatch, FailedOperationIsReturnedThenCachedAsAFailureObject) {
  add_run("live", "s1", records::ChatRunStatus::running, 150);
  auto call = open_call();
  auto pending = start(*call, send("r1"));
  wait_proposed(*call);
  EXPECT_TRUE(decide(*call, "r1", true));
  auto got = test::get(pending);
  ASSERT_FALSE(got);
  auto retry = dispatch(*call, send("r1"));
  ASSERT_TRUE(retry);
  EXPECT_EQ(*retry, voice_failure_object(got.error().message));
  EXPECT_EQ((*retry)["status"], "failed");
  EXPECT_EQ(count(*call, "action_completed"), 1u);
}

TEST_F(VoiceToolDispatch, ChatBoundCallStaysInItsChat) {
  add_chat("s2", "work");
  auto call = open_call(voice::VoiceScope{voice::VoiceScope::Kind::chat, "s1", "work"});
  struct Case {
    const char* what;
    voice::Action action;
    bool allowed;
  };
  const Case cases[] = {
      {"history of its chat", tool_request("history", "a", "s1", "work"), true},
      {"context without ids", tool_request("context", "b"), true},
      {"send to its chat", send("c"), false},
      {"list", tool_request("list", "d"), false},
      {"context naming another chat", tool_request("context", "e", "s2", "work"), false},
  };
  for (const auto& c : cases) {
    auto got = dispatch(*call, c.action);
    if (c.allowed) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().code, core::ErrorCode::forbidden) << c.what;
      EXPECT_EQ(got.error().message, kVoiceChatScopeRefusal) << c.what;
    }
  }
}

TEST_F(VoiceToolDispatch, RefusalsBeforeAnythingIsProposed) {
  auto call = open_call();
  auto create = tool_request("create", "c1", "", "ghost");
  create.name = "New";
  struct Case {
    const char* what;
    voice::Action action;
    core::ErrorCode kind;
    std::string message;
  };
  const Case cases[] = {
      {"invalid request", tool_request("delete", "x"), core::ErrorCode::invalid_input,
       std::string(voice::kUnknownVoiceOperation)},
      {"create for an unknown agent", create, core::ErrorCode::not_found, "Unknown agent"},
      {"context naming a chat that does not resolve", tool_request("context", "c2", "nope", "work"),
       core::ErrorCode::not_found, "Session not found: nope"},
  };
  for (const auto& c : cases) {
    auto got = dispatch(*call, c.action);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code, c.kind) << c.what;
    EXPECT_EQ(got.error().message, c.message) << c.what;
  }
  EXPECT_TRUE(event_types(*call).empty());

  call->deactivate();
  auto ended = dispatch(*call, tool_request("list", "l1"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, core::ErrorCode::unavailable);
  EXPECT_EQ(ended.error().message, kVoiceCallEnded);
}

TEST_F(VoiceToolDispatch, ActionLimitAfter128Ids) {
  auto call = open_call();
  for (int i = 0; i < 127; ++i) {
    call->tool_requests["old" + std::to_string(i)] =
        std::make_shared<const voice::VoiceToolRecord>(voice::VoiceToolRecord{json(i), json(i), json(i).dump()});
  }
  auto last = dispatch(*call, tool_request("status", "r128", "s1", "work"));
  ASSERT_TRUE(last);
  auto over = dispatch(*call, tool_request("context", "r129"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, core::ErrorCode::too_large);
  EXPECT_EQ(over.error().message, kVoiceActionLimit);
  EXPECT_EQ(*dispatch(*call, tool_request("status", "r128", "s1", "work")), *last);
}

TEST_F(VoiceToolDispatch, AbandonedDispatchLetsGoOfTheLockAndCachesNothing) {
  auto call = open_call();
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::promise<void> done;
  auto finished = done.get_future();
  asio::co_spawn(runtime.io(), dispatch_voice_tool_request(room, send("r1"), *call),
                 asio::bind_cancellation_slot(signal->slot(), [&done](std::exception_ptr, auto&&...) { done.set_value(); }));
  wait_proposed(*call);
  runtime.call([&] { signal->emit(asio::cancellation_type::terminal); });
  finished.get();

  EXPECT_TRUE(call->tool_requests.empty());
  const bool closed = on_runtime([](voice::VoiceSession& c) -> asio::awaitable<bool> {
    auto guard = co_await c.pending_lock.lock();
    auto it = c.pending_confirmations.find("r1");
    co_return it != c.pending_confirmations.end() && it->second.is_closed();
  }(*call));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(decide(*call, "r1", true));
  // The tool lock is free again.
  EXPECT_TRUE(dispatch(*call, tool_request("list", "r2")));
  EXPECT_EQ(count(*call, "action_resolved"), 0u);
}

}  // namespace
}  // namespace ombrel::calls
