// The entry checks of a chat send, the attachment estimate and stripping,
// the phase trace, the slash-command preflight and the fixed replies.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/intake/send_checks.hpp"
#include "chat/route_errors.hpp"
#include "chat/service.hpp"
#include "chat/send/send_replies.hpp"
#include "core/runtime/blocking.hpp"
#include "chat/send/slash_preflight.hpp"
#include "json/codec.hpp"
#include "runs/events/run_events.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "store/store_fixture.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace {

namespace chat = ombrel::chat;
namespace core = ombrel::core;
namespace json = ombrel::json;
namespace records = ombrel::records;
namespace store = ombrel::store;
using ombrel::test::at;
using ombrel::test::run_sync;
using ombrel::test::StoreEnv;

records::ChatImageAttachment with_data(std::string data_url) {
  records::ChatImageAttachment a;
  a.id = "a";
  a.filename = "f.png";
  a.content_type = "image/png";
  a.data_url = std::move(data_url);
  return a;
}

TEST(SendChecks, ActorAndRejectedBodies) {
  records::AuthSession session;
  session.sub = "operator";
  EXPECT_EQ(chat::resolve_request_actor(&session, std::nullopt).value(), "operator");
  EXPECT_EQ(chat::resolve_request_actor(nullptr, std::string("broker-1")).value(), "broker-1");
  for (auto r : {chat::resolve_request_actor(nullptr, std::nullopt), chat::resolve_request_actor(&session, "b")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, core::ErrorCode::unauthenticated);
    EXPECT_EQ(r.error().message, "authenticated actor required");
  }

  auto big = chat::payload_rejection_error("Failed to buffer the request body");
  EXPECT_EQ(big.code, core::ErrorCode::too_large);
  EXPECT_EQ(big.message,
            "Chat message is too large. Ombrel supports up to 5 attachments, each up to 8 MB, with a total request "
            "limit of 60 MB.");
  EXPECT_EQ(chat::payload_rejection_error("body exceeds the length limit").code, core::ErrorCode::too_large);
  auto bad = chat::payload_rejection_error("Failed to deserialize the JSON body into the target type");
  EXPECT_EQ(bad.code, core::ErrorCode::invalid_input);
  EXPECT_EQ(bad.message, "Invalid chat message payload: Failed to deserialize the JSON body into the target type");
}

// Texts the agent's command line or the read routes could not carry whole.
TEST(SendChecks, MessageTexts) {
  const std::string limit(1'048'576, 'x');
  struct Case {
    std::string text;
    std::optional<int> status;
  } cases[] = {
      {"", std::nullopt},
      {"plain words", std::nullopt},
      {std::string("a\0b", 3), 400},
      {std::string(1, '\0'), 400},
      {limit, std::nullopt},
      {limit + "y", 413},
  };
  for (const auto& c : cases) {
    const auto refused = chat::check_message_text(c.text);
    ASSERT_EQ(refused.has_value(), c.status.has_value()) << c.text.size();
    if (!refused) continue;
    EXPECT_EQ(chat::kChatErrors.status(refused->code), *c.status);
    if (*c.status == 400) {
      EXPECT_EQ(refused->message, "Invalid chat message payload: message text holds a NUL character (U+0000)");
    } else {
      EXPECT_EQ(refused->message, chat::payload_rejection_error("Failed to buffer").message);
    }
  }
}

TEST(SendChecks, DecodedSizeEstimates) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"data:image/png;base64,AAAA", 3}, {"data:image/png;base64,AAA=", 2}, {"DATA:IMAGE/PNG;BASE64,AAAA", 3},
      {"data:text/plain,hello", 5},      {"abcd", 4},                       {"", 0},
      {"data:image/png;base64,====", 1}, {",xyz", 3},
  };
  for (const auto& [url, bytes] : cases) EXPECT_EQ(chat::estimate_data_url_decoded_bytes(url), bytes) << url;
}

TEST(SendChecks, AttachmentLimits) {
  std::vector<records::ChatImageAttachment> five(5, with_data("data:image/png;base64,AAAA"));
  EXPECT_FALSE(chat::check_send_attachments(five));
  auto six = five;
  six.push_back(five.front());
  auto refused = chat::check_send_attachments(six);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, core::ErrorCode::too_large);
  EXPECT_EQ(refused->message, "Ombrel supports up to 5 attachments per chat message; received 6.");

  // 41,943,040 decoded bytes exactly pass; one more is refused.
  const std::string plain = "data:text/plain,";
  std::vector<records::ChatImageAttachment> exact = {with_data(plain + std::string(41'943'040, 'x'))};
  EXPECT_FALSE(chat::check_send_attachments(exact));
  exact.push_back(with_data(plain + "y"));
  refused = chat::check_send_attachments(exact);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message,
            "Chat attachments are too large. Ombrel supports up to 5 attachments with a combined decoded size of 40 MB.");
  EXPECT_FALSE(chat::check_send_attachments(std::nullopt));
}

TEST(SendChecks, InlineImageDataStripped) {
  const std::pair<std::string, std::string> cases[] = {
      {"see ![shot](data:image/png;base64,AAAA) here", "see ![shot](attached image) here"},
      {"a [link](data:image/png;base64,AAAA and more", "a [link](attached image)"},
      {"![doc](notes.png)", "![doc](notes.png)"},
      {"before data:image/png;base64,AAAA after", "before [attached image] after"},
      {"x data:image/png;base64,AA\"y", "x [attached image]\"y"},
      {"DATA:IMAGE/PNG;base64,AAAA", "DATA:IMAGE/PNG;base64,AAAA"},
      {"  one\r\ntwo\n\n", "one\ntwo"},
      {"tail data:image/png;base64,AAAA", "tail [attached image]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(chat::strip_inline_image_data(in), out) << in;
}

TEST(SendChecks, PhaseLinesCountAndTime) {
  core::ManualClock clock;
  auto tracker = chat::start_send_phase_tracker("s1", std::nullopt, clock, core::process_diag_output());
  testing::internal::CaptureStderr();
  clock.advance(std::chrono::milliseconds(5));
  chat::log_send_phase(tracker, chat::SendPhase::request_received);
  clock.advance(std::chrono::milliseconds(7));
  chat::log_send_phase(tracker, chat::SendPhase::terminal, std::string_view("run-1"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[chat-send-phase] {\"client_message_id\":\"\",\"elapsed_ms\":5,\"event\":\"chat_send_phase\",\"phase\":"
            "\"request_received\",\"phase_elapsed_ms\":5,\"run_id\":\"\",\"sequence\":1,\"session_id\":\"s1\"}\n"
            "[chat-send-phase] {\"client_message_id\":\"\",\"elapsed_ms\":12,\"event\":\"chat_send_phase\",\"phase\":"
            "\"terminal\",\"phase_elapsed_ms\":7,\"run_id\":\"run-1\",\"sequence\":2,\"session_id\":\"s1\"}\n");
}

struct PreflightEnv : StoreEnv {
  PreflightEnv() {
    auto s = run_sync(service->store()->write(store::StoreWriteKey{}));
    records::Session session;
    session.id = "s1";
    session.name = "New chat";
    session.agent_id = "kivo";
    session.created_at = at(1'000);
    session.updated_at = at(1'000);
    s->sessions["s1"] = session;
    records::AgentStatus agent;
    agent.name = "Kivo";
    s->agents["kivo"] = agent;
  }
  std::string home() const { return (dir.path() / "home").string(); }
  chat::ChatSendRequest request(std::string content) {
    chat::ChatSendRequest r;
    r.session_id = "s1";
    r.agent_id = "kivo";
    r.content = std::move(content);
    r.client_message_id = "c-1";
    return r;
  }
};

TEST(SlashPreflight, PlainTextAndAgentCommandsContinue) {
  PreflightEnv env;
  for (std::string text : {"hello", "//not a command", "/model gpt"}) {
    auto r =
        run_sync(chat::run_slash_command_preflight(text, env.service, env.home(), env.request(text),
                                                   ombrel::core::real_clock(), ombrel::core::default_blocking_pool()));
    EXPECT_TRUE(std::holds_alternative<chat::PreflightContinue>(r)) << text;
  }
  auto view = run_sync(env.service->store()->read());
  EXPECT_FALSE(view->messages.contains("s1"));
  EXPECT_FALSE(ombrel::test::file_exists(env.store_path));
}

TEST(SlashPreflight, NativeCommandIsStoredAnsweredAndSaved) {
  PreflightEnv env;
  auto r = run_sync(chat::run_slash_command_preflight("/title Trip plans", env.service, env.home(),
                                                      env.request("/title Trip plans"), ombrel::core::real_clock(),
                                                      ombrel::core::default_blocking_pool()));
  ASSERT_TRUE(std::holds_alternative<chat::SlashCommandAnswer>(r));
  const auto& answer = std::get<chat::SlashCommandAnswer>(r);
  EXPECT_EQ(answer.outcome.command, "title");
  EXPECT_EQ(answer.user_message.client_message_id, "c-1");
  EXPECT_EQ(answer.assistant_message.execution_details, "Ombrel slash command: /title (Native)");

  auto view = run_sync(env.service->store()->read());
  const auto& messages = view->messages.at("s1");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].id, answer.user_message.id);
  EXPECT_EQ(messages[1].id, answer.assistant_message.id);
  EXPECT_EQ(view->sessions.at("s1").name, "Trip plans");
  EXPECT_EQ(view->sessions.at("s1").message_count, 2u);
  EXPECT_EQ(view->sessions.at("s1").last_message_at, answer.assistant_message.created_at);
  EXPECT_EQ(view->agents.at("kivo").message_count, 2u);
  ASSERT_EQ(view->activities.size(), 1u);
  // The activity log redacts what looks like a path, the command's name
  // among it.
  EXPECT_TRUE(view->activities[0].message.starts_with("Ombrel slash command "));
  EXPECT_TRUE(view->activities[0].message.ends_with(" in session s1"));
  view.unlock();
  EXPECT_NE(ombrel::test::slurp(env.store_path).find(answer.assistant_message.id), std::string::npos)
      << "on disk before the answer returns";

  auto events = chat::slash_command_reply_events(answer);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].encode().substr(0, 21), "event: slash_command\n");
  EXPECT_NE(events[1].encode().find("\"scope\":\"native\""), std::string::npos);
  EXPECT_EQ(events[4].encode(), "event: done\ndata: {}\n\n");
}

TEST(SlashPreflight, UnsupportedCommandIsExplainedWithoutActivity) {
  PreflightEnv env;
  auto r =
      run_sync(chat::run_slash_command_preflight("/clear", env.service, env.home(), env.request("/clear"),
                                                 ombrel::core::real_clock(), ombrel::core::default_blocking_pool()));
  ASSERT_TRUE(std::holds_alternative<chat::SlashCommandAnswer>(r));
  const auto& answer = std::get<chat::SlashCommandAnswer>(r);
  EXPECT_EQ(answer.outcome.scope, chat::ChatScope::unsupported);
  EXPECT_EQ(answer.assistant_message.execution_details, "Ombrel slash command: /clear (Unsupported)");
  auto view = run_sync(env.service->store()->read());
  EXPECT_EQ(view->messages.at("s1").size(), 2u);
  EXPECT_TRUE(view->activities.empty());
  EXPECT_EQ(view->agents.at("kivo").message_count, 0u);
}

TEST(SlashPreflight, UnsupportedCommandMayNameAPlaceholderSession) {
  PreflightEnv env;
  const std::string text = "/clear the whiteboard before planning";
  auto r =
      run_sync(chat::run_slash_command_preflight(text, env.service, env.home(), env.request(text),
                                                 ombrel::core::real_clock(), ombrel::core::default_blocking_pool()));
  ASSERT_TRUE(std::holds_alternative<chat::SlashCommandAnswer>(r));
  auto view = run_sync(env.service->store()->read());
  EXPECT_NE(view->sessions.at("s1").name, "New chat") << "named from the user's words";
}

TEST(SlashPreflight, RefusalsAndAFailedSave) {
  PreflightEnv env;
  auto r =
      run_sync(chat::run_slash_command_preflight("/title", env.service, env.home(), env.request("/title"),
                                                 ombrel::core::real_clock(), ombrel::core::default_blocking_pool()));
  ASSERT_TRUE(std::holds_alternative<ombrel::core::Error>(r));
  EXPECT_EQ(std::get<ombrel::core::Error>(r).code, ombrel::core::ErrorCode::invalid_input);

  // The store file cannot be written where a plain file stands in for its
  // folder: 500 with the save's text, the messages kept in memory.
  std::ofstream(env.dir.path() / "blocker") << "x";
  auto broken = ombrel::test::make_store_service(env.service->store(),
                                                      (env.dir.path() / "blocker" / "store.json").string());
  r = run_sync(chat::run_slash_command_preflight("/title Kept", broken, env.home(), env.request("/title Kept"),
                                                 ombrel::core::real_clock(), ombrel::core::default_blocking_pool()));
  ASSERT_TRUE(std::holds_alternative<ombrel::core::Error>(r));
  EXPECT_EQ(std::get<ombrel::core::Error>(r).code, ombrel::core::ErrorCode::unspecified);
  auto view = run_sync(env.service->store()->read());
  EXPECT_EQ(view->messages.at("s1").size(), 2u);
}

// A chat with a working run (its turn registered its stop request), a run
// waiting for a provider retry, a finished run, and a working run of another
// chat.
struct StopEnv : PreflightEnv {
  StopEnv() {
    auto s = run_sync(service->store()->write(store::StoreWriteKey{}));
    add_run(*s, "run-b", "s1", records::ChatRunStatus::recovering_provider, at(1'020));
    add_run(*s, "run-a", "s1", records::ChatRunStatus::running, at(1'010));
    add_run(*s, "run-done", "s1", records::ChatRunStatus::completed, at(1'000));
    add_run(*s, "run-other", "s2", records::ChatRunStatus::running, at(1'030));
    ombrel::runs::store_run_event(*s, chat->run_events(), "run-a", "status", json::Value{{"phase", "running"}}, at(1'011));
  }
  void add_run(store::AppStore& s, std::string id, std::string session, records::ChatRunStatus status,
               ombrel::core::DateTime started) {
    records::ChatRun run = ombrel::test::chat_run(id, status, started);
    run.ombrel_session_id = std::move(session);
    s.chat_runs[id] = run;
  }
  chat::SlashCommandPreflight stop(chat::ChatService* to = nullptr) {
    return run_sync(chat::run_slash_command_preflight("/stop", service, home(), request("/stop"),
                                                      ombrel::core::real_clock(), ombrel::core::default_blocking_pool(),
                                                      to ? to : chat.get()));
  }
  std::shared_ptr<chat::ChatService> chat = ombrel::test::make_chat_service(service);
};

TEST(SlashPreflight, StopReachesTheWorkingTurnAndRecordsTheChatsUnfinishedRuns) {
  StopEnv env;
  const auto working = env.chat->cancels().register_flag("s1");
  const auto other = env.chat->cancels().register_flag("s2");
  auto r = env.stop();
  ASSERT_TRUE(std::holds_alternative<chat::SlashCommandAnswer>(r));
  const auto& answer = std::get<chat::SlashCommandAnswer>(r);
  EXPECT_TRUE(working->load());
  EXPECT_FALSE(other->load());
  EXPECT_EQ(answer.outcome.content_message, "Stopping the agent turn running in this Ombrel chat.");
  EXPECT_EQ(answer.assistant_message.content, answer.outcome.content_message);
  EXPECT_EQ(answer.outcome.state_changes,
            json::Value({{"session_action", "stop"}, {"session_id", "s1"}, {"stopped_run_ids", {"run-a", "run-b"}}}));
  EXPECT_EQ(answer.assistant_message.execution_details, "Ombrel slash command: /stop (Native)");
  ASSERT_TRUE(answer.assistant_message.execution_events);
  EXPECT_FALSE(answer.assistant_message.execution_events->empty()) << "the stopped runs' trails";

  auto view = run_sync(env.service->store()->read());
  for (const char* id : {"run-a", "run-b"}) {
    const records::ChatRun& run = view->chat_runs.at(id);
    EXPECT_EQ(run.status, records::ChatRunStatus::cancelled_by_user) << id;
    EXPECT_EQ(run.phase, "explicit_stop") << id;
    EXPECT_EQ(run.final_message_id, answer.assistant_message.id) << id;
    EXPECT_EQ(run.error_summary, "explicit_stop: agent process cancelled by user") << id;
    EXPECT_TRUE(run.completed_at) << id;
  }
  EXPECT_EQ(view->chat_runs.at("run-done").status, records::ChatRunStatus::completed);
  EXPECT_EQ(view->chat_runs.at("run-other").status, records::ChatRunStatus::running);
  const auto& messages = view->messages.at("s1");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].content, "Stopping the agent turn running in this Ombrel chat.");
  EXPECT_EQ(view->agents.at("kivo").message_count, 2u);
  EXPECT_EQ(view->activities.size(), 1u);
  view.unlock();
  EXPECT_NE(ombrel::test::slurp(env.store_path).find("explicit_stop"), std::string::npos) << "saved with the answer";
}

TEST(SlashPreflight, StopWithNothingRunningAnswersSoAndChangesNoRun) {
  StopEnv env;
  {
    auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
    s->chat_runs.erase("run-a");
    s->chat_runs.erase("run-b");
  }
  const auto other = env.chat->cancels().register_flag("s2");
  auto runs_before = run_sync(env.service->store()->read())->chat_runs;
  // Without the chat service no turn can be reached either.
  for (chat::ChatService* reach : {env.chat.get(), static_cast<chat::ChatService*>(nullptr)}) {
    auto r = reach ? env.stop(reach)
                   : run_sync(chat::run_slash_command_preflight("/stop", env.service, env.home(), env.request("/stop"),
                                                                ombrel::core::real_clock(),
                                                                ombrel::core::default_blocking_pool()));
    ASSERT_TRUE(std::holds_alternative<chat::SlashCommandAnswer>(r));
    const auto& answer = std::get<chat::SlashCommandAnswer>(r);
    EXPECT_EQ(answer.assistant_message.content, "No agent turn is running in this Ombrel chat.");
    EXPECT_EQ(answer.outcome.state_changes.get()["stopped_run_ids"], json::Value::array());
    EXPECT_FALSE(answer.assistant_message.execution_events);
  }
  EXPECT_FALSE(other->load());
  auto view = run_sync(env.service->store()->read());
  EXPECT_EQ(view->chat_runs.size(), runs_before.size());
  for (const auto& [id, run] : runs_before) {
    EXPECT_EQ(json::to_text(view->chat_runs.at(id)), json::to_text(run)) << id;
  }
  EXPECT_EQ(view->messages.at("s1").size(), 4u);
}

TEST(DuplicateReply, ReplaysTheStoredSend) {
  records::Message user;
  user.id = "u1";
  user.session_id = "s1";
  user.content = "hi";
  user.created_at = at(1'700'000'000);
  auto events = chat::duplicate_send_reply_events(user, std::nullopt);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].encode(),
            "event: status\ndata: {\"duplicate\":true,\"message\":\"Duplicate client_message_id replayed from persisted "
            "chat state\",\"persisted\":true}\n\n");
  records::Message reply = user;
  reply.id = "a1";
  reply.role = records::MessageRole::assistant;
  reply.content = "line one\r\nline two";
  events = chat::duplicate_send_reply_events(user, reply);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2].encode(), "event: content\ndata: line one\ndata: line two\n\n");
  EXPECT_NE(events[3].encode().find("\"tool_calls\":[]"), std::string::npos) << events[3].encode();
}

}  // namespace
