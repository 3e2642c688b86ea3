// The chat send body end to end on a store in a temporary folder: the order
// of its refusals, the answered and replayed sends, admission and the run
// stream fed by a scripted driver.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/routes/messages_stream.hpp"
#include "http/reply.hpp"
#include "json/codec.hpp"
#include "runs/events/run_stream.hpp"
#include "store/app_store.hpp"
#include "store/store_fixture.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace {

namespace asio = boost::asio;
namespace chat = ombrel::chat;
namespace runs = ombrel::runs;
namespace http = ombrel::http;
namespace json = ombrel::json;
namespace records = ombrel::records;
namespace store = ombrel::store;
using ombrel::test::at;
using ombrel::test::ContextThread;
using ombrel::test::run_sync;
using ombrel::test::StoreEnv;

asio::awaitable<std::string> read_body(http::Reply reply) {
  std::string out;
  auto* stream = reply.stream_body();
  if (stream == nullptr) co_return std::string(reply.buffered_body());
  while (auto piece = co_await stream->next()) out += *piece;
  co_return out;
}

std::vector<std::string> event_names(const std::string& body) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while ((pos = body.find("event: ", pos)) != std::string::npos) {
    const std::size_t end = body.find('\n', pos);
    names.push_back(body.substr(pos + 7, end - pos - 7));
    pos = end;
  }
  return names;
}

struct SendEnv : StoreEnv {
  std::shared_ptr<chat::ChatService> chat = ombrel::test::make_chat_service(service);
  // The runtime the sends and the drivers they spawn run on, as a worker
  // of the server would.
  ContextThread runtime;
  records::AuthSession operator_session;
  std::vector<std::string> driven_runs;

  SendEnv() {
    operator_session.sub = "operator";
    auto s = run_sync(service->store()->write(store::StoreWriteKey{}));
    for (const auto& [id, agent] : {std::pair<std::string, std::string>{"s1", "kivo"}, {"s2", "other"}}) {
      records::Session session;
      session.id = id;
      session.name = "New chat";
      session.agent_id = agent;
      session.created_at = at(1'000);
      session.updated_at = at(1'000);
      s->sessions[id] = session;
    }
  }

  chat::ChatSendDeps deps(chat::NativeSessionCheck probe = nullptr) {
    chat::ChatSendDeps d;
    d.chat = chat;
    d.native_session_exists = std::move(probe);
    d.driver = [this](chat::RunDriverStart start) -> asio::awaitable<void> {
      driven_runs.push_back(start.admitted.run.run_id);
      runs::RunEventSink sink{start.admitted.run.run_id, start.stream, start.chat, &start.chat->clock()};
      co_await runs::emit_run_event(sink, "status", json::Value{{"status", "running"}});
      co_await runs::emit_run_event(sink, "done", json::Value{{"status", "completed"}});
    };
    return d;
  }

  static chat::SendMessagePayload payload(std::string session, std::string agent, std::string content,
                                          std::optional<std::string> client = std::nullopt) {
    chat::SendMessagePayload p;
    p.session_id = std::move(session);
    p.agent_id = std::move(agent);
    p.content = std::move(content);
    p.client_message_id = std::move(client);
    return p;
  }

  http::Reply send(chat::SendPayloadOrRejection body, chat::NativeSessionCheck probe = nullptr) {
    return ombrel::test::get(
        runtime.spawn(chat::handle_messages_stream(&operator_session, std::nullopt, std::move(body), deps(probe))));
  }
  std::string body_of(http::Reply reply) { return ombrel::test::get(runtime.spawn(read_body(std::move(reply)))); }
};

TEST(MessagesStream, RefusalsInTheirOrder) {
  SendEnv env;
  records::ChatImageAttachment a;
  a.id = "a";
  a.filename = "a.png";
  a.content_type = "image/png";
  auto six = SendEnv::payload("unknown", "kivo", "hi");
  six.attachments = std::vector<records::ChatImageAttachment>(6, a);

  struct Case {
    const char* what;
    bool with_actor;
    chat::SendPayloadOrRejection body;
    int status;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"no actor before the body", false, std::unexpected(std::string("Failed to parse the request body as JSON")),
                   401, "authenticated actor required"});
  cases.push_back({"bad body", true, std::unexpected(std::string("Failed to parse the request body as JSON")), 400,
                   "Invalid chat message payload: Failed to parse the request body as JSON"});
  cases.push_back({"attachments before the session", true, six, 413,
                   "Ombrel supports up to 5 attachments per chat message; received 6."});
  cases.push_back({"agent id before the session", true, SendEnv::payload("unknown", "a.b", "hi"), 400,
                   "Invalid agent profile identifier"});
  cases.push_back({"unknown session", true, SendEnv::payload("unknown", "kivo", "hi"), 404, "Session not found: unknown"});
  cases.push_back({"another agent's session", true, SendEnv::payload("s2", "kivo", "hi"), 409,
                   "Session s2 belongs to agent other, not kivo"});
  for (auto& c : cases) {
    auto reply = run_sync(chat::handle_messages_stream(c.with_actor ? &env.operator_session : nullptr, std::nullopt,
                                                       std::move(c.body), env.deps()));
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(json::Value::parse(reply.buffered_body())["error"], c.message) << c.what;
  }
  EXPECT_TRUE(env.driven_runs.empty());
  EXPECT_FALSE(ombrel::test::file_exists(env.store_path));
}

TEST(MessagesStream, RefusedAttachmentCountTracesTwoPhases) {
  SendEnv env;
  auto six = SendEnv::payload("s1", "kivo", "hi", "c-9");
  six.attachments = std::vector<records::ChatImageAttachment>(6);
  testing::internal::CaptureStderr();
  auto reply = env.send(six);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 413);
  std::vector<std::string> phases;
  for (std::size_t pos = 0; (pos = err.find("[chat-send-phase] {", pos)) != std::string::npos; ++pos) {
    const auto line = json::Value::parse(err.substr(pos + 18, err.find('\n', pos) - pos - 18));
    phases.push_back(line["phase"].get<std::string>() + "#" + std::to_string(line["sequence"].get<int>()) + "@" +
                     line["client_message_id"].get<std::string>());
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"request_received#1@c-9", "terminal#2@c-9"})) << err;
}

TEST(MessagesStream, AdmittedSendIsOnDiskBeforeItsStreamOpens) {
  SendEnv env;
  auto reply = env.send(SendEnv::payload("s1", "kivo", "hello there, please review the quarterly budget", "client-1"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.get("content-type"), "text/event-stream");
  const std::string saved = ombrel::test::slurp(env.store_path);
  EXPECT_NE(saved.find("quarterly budget"), std::string::npos);
  EXPECT_NE(saved.find("\"status\":\"queued\""), std::string::npos);

  const std::string body = env.body_of((std::move(reply)));
  EXPECT_EQ(event_names(body), (std::vector<std::string>{"status", "done"}));
  ASSERT_EQ(env.driven_runs.size(), 1u);

  auto view = run_sync(env.service->store()->read());
  const auto& events = view->chat_run_events.at(env.driven_runs[0]);
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"run_state", "queued", "attachment_receipt", "user_message", "status",
                                             "done"}));
  EXPECT_EQ(view->sessions.at("s1").message_count, 1u);
  EXPECT_NE(view->sessions.at("s1").name, "New chat") << "a placeholder name gives way to the message's words";
}

TEST(MessagesStream, RepeatedClientIdReplaysTheEarlierSend) {
  SendEnv env;
  env.body_of((env.send(SendEnv::payload("s1", "kivo", "first", "client-1"))));
  std::string before = ombrel::test::slurp(env.store_path);
  {
    // The earlier send got its answer meanwhile.
    auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
    records::Message reply;
    reply.id = "answer-1";
    reply.session_id = "s1";
    reply.role = records::MessageRole::assistant;
    reply.content = "the answer";
    reply.created_at = at(2'000'000'000);
    s->messages["s1"].push_back(reply);
  }
  testing::internal::CaptureStderr();
  auto reply = env.send(SendEnv::payload("s1", "kivo", "first again", " client-1 "));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string body = env.body_of((std::move(reply)));
  EXPECT_EQ(event_names(body), (std::vector<std::string>{"user_message", "status", "content", "complete", "done"}));
  EXPECT_NE(body.find("\"duplicate\":true"), std::string::npos);
  EXPECT_NE(body.find("data: the answer\n"), std::string::npos);
  EXPECT_EQ(env.driven_runs.size(), 1u) << "no second run";
  EXPECT_EQ(ombrel::test::slurp(env.store_path), before) << "nothing saved";
  EXPECT_NE(err.find("\"run_id\":\"" + env.driven_runs[0] + "\""), std::string::npos) << "the earlier run is named";
}

TEST(MessagesStream, SlashCommandIsAnsweredWithoutARun) {
  SendEnv env;
  const std::string body = env.body_of((env.send(SendEnv::payload("s1", "kivo", "/title Road trip"))));
  EXPECT_EQ(event_names(body),
            (std::vector<std::string>{"user_message", "slash_command", "content", "complete", "done"}));
  EXPECT_TRUE(env.driven_runs.empty());
}

TEST(MessagesStream, VanishedNativeSessionIsClearedAndTheRunStillAdmitted) {
  SendEnv env;
  {
    auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
    s->sessions["s1"].tovrin_session_id = "20250101_000000_abcdef";
  }
  std::vector<std::string> probed;
  auto probe = [&](const std::string&, const std::string& id) {
    probed.push_back(id);
    return false;
  };
  env.body_of((env.send(SendEnv::payload("s1", "kivo", "hello"), probe)));
  EXPECT_EQ(probed, std::vector<std::string>{"20250101_000000_abcdef"});
  auto view = run_sync(env.service->store()->read());
  EXPECT_FALSE(view->sessions.at("s1").tovrin_session_id);
  const auto& run = view->chat_runs.at(env.driven_runs[0]);
  EXPECT_EQ(run.native_session_id_requested, "20250101_000000_abcdef");
  std::vector<std::string> types;
  for (const auto& e : view->chat_run_events.at(run.run_id)) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"run_state", "queued", "native_resume_invalidated", "attachment_receipt",
                                             "user_message", "status", "done"}));
}

TEST(MessagesStream, BotChatFirstSendNeedsItsNativeSession) {
  SendEnv env;
  {
    auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
    records::Session bot = s->sessions.at("s1");
    bot.id = "bot";
    bot.name = "Bot Chat";
    bot.source = "bot-chat";
    bot.tovrin_session_id = "  ";
    s->sessions["bot"] = bot;
    bot.id = "named-only";
    bot.source = "ombrel";
    s->sessions["named-only"] = bot;
  }
  const std::string refusal =
      "Bot Chat first send is unavailable: Tovrin must advertise tovrin.bot-chat.hidden-registry.v1 before Ombrel "
      "can create the hidden canonical session";
  auto reply = env.send(SendEnv::payload("bot", "kivo", "hi"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(json::Value::parse(reply.buffered_body())["error"], refusal);

  {
    auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
    s->sessions["bot"].tovrin_session_id = "20250101_000000_abcdef";
  }
  reply = env.send(SendEnv::payload("bot", "kivo", "hi"), [](const std::string&, const std::string&) { return false; });
  EXPECT_EQ(reply.status, 503) << "a native session the platform no longer holds";

  reply = env.send(SendEnv::payload("named-only", "kivo", "hi"));
  EXPECT_EQ(reply.status, 200) << "the name alone is not guarded";
  env.body_of(std::move(reply));
}

TEST(Admission, VoiceHandOffMessageIsUsedNotReplayed) {
  SendEnv env;
  records::Message stored;
  stored.id = "voice-user-1";
  stored.session_id = "s1";
  stored.content = "Hello there.";
  stored.client_message_id = "v-1";
  stored.created_at = at(1'500);
  {
    auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
    s->messages["s1"].push_back(stored);
  }
  chat::AdmissionOptions options;
  options.context.voice_handoff_message = stored;
  auto request = SendEnv::payload("s1", "kivo", "hello there", "v-1");
  auto admission = run_sync(chat::admit_chat_send(*env.chat, request, std::move(options)));
  ASSERT_TRUE(std::holds_alternative<chat::AdmittedSend>(admission)) << "the hand-off's own message is no duplicate";
  const auto& admitted = std::get<chat::AdmittedSend>(admission);
  EXPECT_EQ(admitted.user_message.id, "voice-user-1");
  EXPECT_EQ(admitted.run.user_message_id, "voice-user-1");
  auto view = run_sync(env.service->store()->read());
  EXPECT_EQ(view->messages.at("s1").size(), 1u) << "nothing stored twice";
}

TEST(MessagesStream, TwoConcurrentSendsWithOneClientIdAdmitOnce) {
  SendEnv env;
  ContextThread a, b;
  auto send_on = [&](ContextThread& t) {
    return t.spawn([](SendEnv* env) -> asio::awaitable<std::string> {
      auto reply = co_await chat::handle_messages_stream(&env->operator_session, std::nullopt,
                                                         SendEnv::payload("s1", "kivo", "same", "client-x"),
                                                         env->deps());
      co_return co_await read_body(std::move(reply));
    }(&env));
  };
  testing::internal::CaptureStderr();
  auto f1 = send_on(a);
  auto f2 = send_on(b);
  const std::string one = ombrel::test::get(f1);
  const std::string two = ombrel::test::get(f2);
  testing::internal::GetCapturedStderr();
  const bool one_dup = one.find("\"duplicate\":true") != std::string::npos;
  const bool two_dup = two.find("\"duplicate\":true") != std::string::npos;
  EXPECT_NE(one_dup, two_dup) << one << "\n---\n" << two;
  auto view = run_sync(env.service->store()->read());
  EXPECT_EQ(view->messages.at("s1").size(), 1u);
  EXPECT_EQ(view->chat_runs.size(), 1u);
}

TEST(MessagesStream, FailedSaveRefusesWithTheSaveErrorAndKeepsTheChanges) {
  SendEnv env;
  std::ofstream(env.dir.path() / "blocker") << "x";
  auto deps = env.deps();
  deps.chat = ombrel::test::make_chat_service(ombrel::test::make_store_service(
      env.service->store(), (env.dir.path() / "blocker" / "store.json").string()));
  auto reply = run_sync(chat::handle_messages_stream(&env.operator_session, std::nullopt,
                                                     SendEnv::payload("s1", "kivo", "kept"), deps));
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(env.driven_runs.empty());
  auto view = run_sync(env.service->store()->read());
  EXPECT_EQ(view->messages.at("s1").size(), 1u);
  EXPECT_EQ(view->chat_runs.size(), 1u) << "the queued run stays in memory for the next save";
}

}  // namespace
