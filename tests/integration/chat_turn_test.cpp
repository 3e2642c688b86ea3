// Chat turns through the real server binary on the stand-in's platform: the
// plain send and the streamed send, on the command-line child and on the
// agent service (the default transport), end with the agent's answer stored.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using ombrel::test::ServerLauncher;
using Json = nlohmann::json;

struct TransportCase {
  const char* transport;  // OMBREL_CHAT_TRANSPORT; empty: unset
  const char* answer;     // what the stand-in answers on that transport
};

class ChatTurnServing : public ::testing::TestWithParam<TransportCase> {};

// The server binary on a fresh stand-in platform, the operator signed in.
struct ServedPlatform {
  // `transport`: OMBREL_CHAT_TRANSPORT, empty for unset.
  explicit ServedPlatform(std::string_view transport, std::map<std::string, std::string> extra_env = {})
      : server(environment(platform, transport, std::move(extra_env))) {}

  static std::map<std::string, std::string> environment(const ft::FakeTovrin& platform, std::string_view transport,
                                                        std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
    env["AUTH_OPERATOR_USERNAME"] = "operator";
    env["AUTH_PASSWORD"] = "dummy-operator-password";
    if (!transport.empty()) env["OMBREL_CHAT_TRANSPORT"] = std::string(transport);
    for (auto& [k, v] : extra) env[k] = std::move(v);
    return env;
  }

  // Starts the server and signs in; false (with the reason in the test's
  // output) when either fails.
  bool start() {
    if (!server.start()) {
      ADD_FAILURE() << server.child().err();
      return false;
    }
    browser.emplace("127.0.0.1", server.port(), std::chrono::seconds(120));
    op = ombrel::test::sign_in_operator(*browser, server.port(), "operator", "dummy-operator-password");
    if (op.cookie.empty()) ADD_FAILURE() << op.login.status << " " << op.login.body;
    return !op.cookie.empty();
  }

  // A new chat session's id.
  std::string new_session(std::string_view name) {
    HttpResponse created = browser->post("/api/sessions", Json{{"name", name}}.dump(), op.guarded_json);
    EXPECT_EQ(created.status, 200) << created.body;
    return created.status == 200 ? Json::parse(created.body)["id"].get<std::string>() : std::string();
  }

  HttpResponse get(const std::string& target) { return browser->get(target, {{"cookie", op.cookie}}); }

  ft::FakeTovrin platform{Json::object()};
  ServerLauncher server;
  std::optional<HttpClient> browser;
  ombrel::test::SignedInOperator op;
};

TEST_P(ChatTurnServing, PlainAndStreamedSendsStoreTheAgentsAnswer) {
  const TransportCase& c = GetParam();
  ServedPlatform served(c.transport, {{"OMBREL_TEST_DURATION_SCALE", "0.05"}});
  ASSERT_TRUE(served.start());
  HttpClient& browser = *served.browser;
  const ombrel::test::HeaderList& guarded = served.op.guarded_json;
  const std::string session_id = served.new_session("e2e");
  ServerLauncher& server = served.server;

  HttpResponse plain = browser.post(
      "/api/messages", Json{{"session_id", session_id}, {"content", "hello"}, {"agent_id", "kivo"}}.dump(), guarded);
  ASSERT_EQ(plain.status, 200) << plain.body << "\n" << server.child().err();
  const Json reply = Json::parse(plain.body);
  EXPECT_EQ(reply["user_message"]["content"], "hello");
  EXPECT_EQ(reply["agent_message"]["role"], "assistant");
  EXPECT_EQ(reply["agent_message"]["content"], c.answer) << plain.body;

  HttpResponse streamed = browser.post(
      "/api/messages/stream",
      Json{{"session_id", session_id}, {"content", "and again"}, {"agent_id", "kivo"}}.dump(), guarded);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_NE(streamed.body.find("event: user_message"), std::string::npos) << streamed.body;
  const std::string complete_mark = "event: complete\ndata: ";
  const auto complete = streamed.body.find(complete_mark);
  ASSERT_NE(complete, std::string::npos) << streamed.body;
  const auto line_end = streamed.body.find('\n', complete + complete_mark.size());
  const Json answer = Json::parse(streamed.body.substr(complete + complete_mark.size(),
                                                       line_end - complete - complete_mark.size()));
  EXPECT_EQ(answer["role"], "assistant");
  EXPECT_EQ(answer["content"], c.answer);
  const auto done = streamed.body.rfind("event: done");
  ASSERT_NE(done, std::string::npos) << streamed.body;
  EXPECT_GT(done, complete);
  EXPECT_EQ(streamed.body.find("event: error"), std::string::npos) << streamed.body;

  HttpResponse messages = served.get("/api/sessions/" + session_id + "/messages");
  ASSERT_EQ(messages.status, 200) << messages.body;
  const Json list = Json::parse(messages.body);
  const Json& items = list.is_array() ? list : list["messages"];
  ASSERT_EQ(items.size(), 4u) << messages.body;
  EXPECT_EQ(items[3]["role"], "assistant");
  EXPECT_EQ(items[3]["content"], c.answer);
  server.stop();
}

// The agent turns the stand-in logged, in the order they started: the text
// each was asked, the native session it resumed or ran in, and when it
// started and ended (seconds since the epoch).
struct LoggedTurn {
  std::string text;
  std::string native;
  double started = 0;
  double ended = 0;
};

std::vector<LoggedTurn> logged_turns(const ft::FakeHome& home, bool cli) {
  std::vector<LoggedTurn> turns;
  if (cli) {
    std::map<int, std::size_t> by_pid;
    for (const Json& r : ft::read_calls(home, "chat")) {
      const int pid = r.value("pid", 0);
      if (r.value("kind", "") == "call") {
        const Json& chat = r["details"]["chat"];
        by_pid[pid] = turns.size();
        turns.push_back({chat.value("query", ""), chat["resume"].is_string() ? chat["resume"].get<std::string>() : "",
                         r.value("time", 0.0), 0});
      } else if (r.value("kind", "") == "exiting" && by_pid.contains(pid)) {
        turns[by_pid[pid]].ended = r.value("time", 0.0);
      }
    }
    return turns;
  }
  std::map<std::string, std::size_t> open;
  for (const Json& r : ft::read_calls(home, "service_turn", "event")) {
    const Json& d = r["details"];
    const std::string sid = d.value("session_id", "");
    if (d.value("phase", "") == "start") {
      open[sid] = turns.size();
      turns.push_back({d.value("text", ""), d["native"].is_string() ? d["native"].get<std::string>() : "",
                       r.value("time", 0.0), 0});
    } else if (open.contains(sid)) {
      turns[open[sid]].ended = r.value("time", 0.0);
    }
  }
  return turns;
}

// The most turns that ran at the same time.
std::size_t most_at_once(const std::vector<LoggedTurn>& turns) {
  std::vector<std::pair<double, int>> edges;
  for (const LoggedTurn& t : turns) {
    edges.emplace_back(t.started, 1);
    edges.emplace_back(t.ended > 0 ? t.ended : 1e300, -1);
  }
  std::sort(edges.begin(), edges.end());
  int alive = 0, most = 0;
  for (const auto& [time, step] : edges) most = std::max(most, alive += step);
  return static_cast<std::size_t>(most);
}

// Streamed sends of `contents`, all at once, each on a connection of its
// own; the replies in the same order.
std::vector<HttpResponse> send_together(ServedPlatform& served, const std::vector<std::pair<std::string, std::string>>& sends) {
  std::vector<HttpResponse> replies(sends.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    threads.emplace_back([&, i] {
      HttpClient client("127.0.0.1", served.server.port(), std::chrono::seconds(120));
      replies[i] = client.post(
          "/api/messages/stream",
          Json{{"session_id", sends[i].first}, {"content", sends[i].second}, {"agent_id", "kivo"}}.dump(),
          served.op.guarded_json);
    });
  }
  for (auto& t : threads) t.join();
  // The server may have let the idle connection go meanwhile.
  served.browser->close();
  return replies;
}

// Sends made together into one chat: the agent runs one turn of the chat at
// a time, in the order the sends were admitted, and every turn after the
// first continues the native session the first one opened.
TEST_P(ChatTurnServing, ParallelSendsToOneChatRunOneAtATimeInAdmissionOrderOnOneNativeSession) {
  const TransportCase& c = GetParam();
  const bool cli = *c.transport != '\0';
  ServedPlatform served(c.transport, {{"OMBREL_TEST_DURATION_SCALE", "0.05"}});
  // Each turn takes a while, so sends admitted meanwhile would overlap it.
  if (cli) {
    ft::set_rules(served.platform.home(),
                  Json::array({{{"id", "slow"}, {"surface", "chat"}, {"match", Json::object()},
                                {"do", Json::array({{{"sleep", 0.4}}})}}}));
  }
  ASSERT_TRUE(served.start());
  const std::string chat = served.new_session("one at a time");
  std::vector<std::pair<std::string, std::string>> sends;
  for (int i = 0; i < 5; ++i) {
    sends.emplace_back(chat, "message " + std::to_string(i) + (cli ? "" : " [[fake:hold=0.4]]"));
  }
  const std::vector<HttpResponse> replies = send_together(served, sends);
  for (const HttpResponse& reply : replies) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("event: complete"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("event: error"), std::string::npos) << reply.body;
  }

  // Admission order: the order the user messages were stored in.
  HttpResponse listed = served.get("/api/sessions/" + chat + "/messages");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json list = Json::parse(listed.body);
  std::vector<std::string> admitted;
  std::size_t answers = 0;
  for (const Json& m : list.is_array() ? list : list["messages"]) {
    const std::string content = m.value("content", "");
    if (m.value("role", "") == "user") admitted.push_back(content.substr(0, content.find(" [[")));
    if (m.value("role", "") == "assistant") ++answers;
  }
  ASSERT_EQ(admitted.size(), 5u) << listed.body;
  EXPECT_EQ(answers, 5u) << listed.body;

  const std::vector<LoggedTurn> turns = logged_turns(served.platform.home(), cli);
  ASSERT_EQ(turns.size(), 5u);
  EXPECT_EQ(most_at_once(turns), 1u);
  // Each turn is asked its own message after the chat's earlier ones.
  auto asked = [](const std::string& text) {
    const std::string open = "<current_user_message>\n";
    const auto start = text.find(open);
    const std::string current = start == std::string::npos ? text : text.substr(start + open.size());
    std::string message = current.substr(0, current.find_first_of("\n["));
    while (!message.empty() && message.back() == ' ') message.pop_back();
    return message;
  };
  for (std::size_t i = 0; i < turns.size(); ++i) {
    EXPECT_EQ(asked(turns[i].text), admitted[i]) << i << " " << turns[i].text;
    EXPECT_GT(turns[i].ended, 0) << i;
  }
  HttpResponse session = served.get("/api/sessions/" + chat);
  const std::string native = Json::parse(session.body).value("tovrin_session_id", "");
  ASSERT_FALSE(native.empty()) << session.body;
  if (cli) EXPECT_EQ(turns[0].native, "");  // the first run opens the session
  for (std::size_t i = cli ? 1 : 0; i < turns.size(); ++i) EXPECT_EQ(turns[i].native, native) << i;
  served.server.stop();
}

// With the running-turn limit at 2, sends into four chats made together run
// at most two children at once, and all four finish.
TEST(ChatTurnLimitServing, BeyondTheLimitRunsWaitAndAllComplete) {
  ServedPlatform served("cli", {{"OMBREL_MAX_AGENT_TURNS", "2"}});
  ft::set_rules(served.platform.home(), Json::array({{{"id", "slow"}, {"surface", "chat"}, {"match", Json::object()},
                                                      {"do", Json::array({{{"sleep", 0.5}}})}}}));
  ASSERT_TRUE(served.start());
  std::vector<std::pair<std::string, std::string>> sends;
  for (int i = 0; i < 4; ++i) sends.emplace_back(served.new_session("chat " + std::to_string(i)), "hello " + std::to_string(i));
  const std::vector<HttpResponse> replies = send_together(served, sends);
  for (const HttpResponse& reply : replies) {
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("event: complete"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("event: error"), std::string::npos) << reply.body;
  }
  const std::vector<LoggedTurn> turns = logged_turns(served.platform.home(), true);
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_LE(most_at_once(turns), 2u);
  served.server.stop();
}

// A send queued behind a working run of its chat, when the chat is deleted
// meanwhile, ends as a stop ends a run: its agent is never started.
TEST(ChatQueueServing, AQueuedRunOfADeletedChatNeverStartsItsAgent) {
  ombrel::test::TempDir scratch;
  const std::filesystem::path flag = scratch.path() / "release";
  ServedPlatform served("cli");
  ft::set_rules(served.platform.home(),
                Json::array({{{"id", "held"},
                              {"surface", "chat"},
                              {"match", {{"text", "the held question"}}},
                              {"do", Json::array({{{"wait_file", {{"path", flag.string()}, {"seconds", 120}}}}})}}}));
  ASSERT_TRUE(served.start());
  const std::string chat = served.new_session("soon deleted");
  HttpResponse held, queued;
  std::thread first([&] {
    HttpClient client("127.0.0.1", served.server.port(), std::chrono::seconds(120));
    held = client.post("/api/messages/stream",
                       Json{{"session_id", chat}, {"content", "the held question"}, {"agent_id", "kivo"}}.dump(),
                       served.op.guarded_json);
  });
  ASSERT_TRUE(ombrel::test::wait_until(
      [&] { return !ft::read_calls(served.platform.home(), "chat", "call").empty(); }, std::chrono::seconds(60)));
  std::thread second([&] {
    HttpClient client("127.0.0.1", served.server.port(), std::chrono::seconds(120));
    queued = client.post("/api/messages/stream",
                         Json{{"session_id", chat}, {"content", "the queued question"}, {"agent_id", "kivo"}}.dump(),
                         served.op.guarded_json);
  });
  EXPECT_TRUE(served.server.child().wait_for_stderr("queued: chat_session=", std::chrono::seconds(60)));
  HttpResponse deleted = served.browser->request("DELETE", "/api/sessions/" + chat, served.op.guarded);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  { std::ofstream touch(flag); }
  first.join();
  second.join();
  EXPECT_NE(queued.body.find("event: done"), std::string::npos) << queued.body;
  EXPECT_EQ(ft::read_calls(served.platform.home(), "chat", "call").size(), 1u);
  served.server.stop();
}

// A message text holding U+0000 (on the command line it would cut this
// prompt and every later one that repeats it) or longer than the service can
// redact when it shows it back is refused by both send routes and the steer
// route before anything is stored.
TEST_P(ChatTurnServing, TextsTheServiceCouldNotCarryAreRefusedBeforeAnythingIsStored) {
  ServedPlatform served(GetParam().transport);
  ASSERT_TRUE(served.start());
  HttpClient& browser = *served.browser;
  const auto& op = served.op;
  const std::string session_id = served.new_session("nul");

  struct Refusal {
    std::string content;
    int status;
    const char* text;
  } refusals[] = {
      {std::string("keep\0this", 9), 400, "Invalid chat message payload: "},
      {std::string(1'048'577, 'x'), 413, "Chat message is too large."},
  };
  for (const auto& r : refusals) {
    const std::string body = Json{{"session_id", session_id}, {"content", r.content}, {"agent_id", "kivo"}}.dump();
    for (const char* route : {"/api/messages", "/api/messages/stream", "/api/messages/steer"}) {
      HttpResponse refused = browser.post(route, body, op.guarded_json);
      EXPECT_EQ(refused.status, r.status) << route << " " << refused.body.substr(0, 400);
      EXPECT_NE(refused.body.find(r.text), std::string::npos) << route << " " << refused.body.substr(0, 400);
    }
  }
  HttpResponse messages = served.get("/api/sessions/" + session_id + "/messages");
  ASSERT_EQ(messages.status, 200) << messages.body;
  const Json list = Json::parse(messages.body);
  EXPECT_TRUE((list.is_array() ? list : list["messages"]).empty()) << messages.body;
  EXPECT_TRUE(ft::read_calls(served.platform.home(), "chat", "call").empty());
  served.server.stop();
}

// The title a session's agent gives, through the same launch.
TEST(SessionNamingServing, TheAgentsTitleBecomesTheSessionsName) {
  ServedPlatform served("cli");
  ft::set_rules(served.platform.home(), Json::array({{{"id", "title"},
                                                      {"surface", "chat"},
                                                      {"match", Json::object()},
                                                      {"do", {{"answer", "Title: \"Fix login page\""}}}}}));
  ASSERT_TRUE(served.start());
  HttpClient& browser = *served.browser;
  const ombrel::test::HeaderList& guarded = served.op.guarded_json;
  const std::string session_id = served.new_session("New chat");
  ServerLauncher& server = served.server;
  HttpResponse named = browser.post(
      "/api/sessions/generate-name",
      Json{{"session_id", session_id}, {"first_message", "the login page throws on submit"}}.dump(), guarded);
  ASSERT_EQ(named.status, 200) << named.body << "\n" << server.child().err();
  EXPECT_EQ(named.body, R"({"name":"Fix login page"})");
  HttpResponse session = served.get("/api/sessions/" + session_id);
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(Json::parse(session.body)["name"], "Fix login page");
  EXPECT_EQ(ft::read_calls(served.platform.home(), "chat", "call").size(), 1u);
  server.stop();
}

// A command-line turn whose child ends without an answer or a session id,
// while another chat of the same profile answers meanwhile: the other chat's
// answer and native session are never this chat's.
TEST(ChatCrossingServing, AnAnswerlessTurnNeverTakesAnotherChatsAnswer) {
  ombrel::test::TempDir scratch;
  const std::filesystem::path flag = scratch.path() / "release-alpha";
  ServedPlatform served("cli");
  ft::set_rules(served.platform.home(),
                Json::array({{{"id", "answerless"},
                              {"surface", "chat"},
                              {"match", {{"text", "the alpha question"}}},
                              {"do", Json::array({{{"wait_file", {{"path", flag.string()}, {"seconds", 120}}}},
                                                  {{"exit", 0}}})}}}));
  ASSERT_TRUE(served.start());
  HttpClient& browser = *served.browser;
  const auto& op = served.op;
  const ombrel::test::HeaderList& guarded = op.guarded_json;
  ServerLauncher& server = served.server;
  const std::string alpha = served.new_session("alpha");
  const std::string beta = served.new_session("beta");

  HttpResponse alpha_reply;
  std::thread alpha_turn([&] {
    HttpClient other("127.0.0.1", server.port(), std::chrono::seconds(120));
    alpha_reply = other.post(
        "/api/messages", Json{{"session_id", alpha}, {"content", "the alpha question"}, {"agent_id", "kivo"}}.dump(),
        guarded);
  });
  // The alpha child runs (and waits) before beta's turn starts.
  ASSERT_TRUE(ft::wait_for_call(
      served.platform.home(),
      [](const Json& r) { return r.value("surface", "") == "chat" && r.value("kind", "") == "call"; },
      std::chrono::seconds(60)));
  HttpResponse beta_reply = browser.post(
      "/api/messages", Json{{"session_id", beta}, {"content", "the beta question"}, {"agent_id", "kivo"}}.dump(),
      guarded);
  { std::ofstream touch(flag); }
  alpha_turn.join();
  ASSERT_EQ(beta_reply.status, 200) << beta_reply.body;
  const std::string beta_answer = Json::parse(beta_reply.body)["agent_message"]["content"];
  ASSERT_FALSE(beta_answer.empty());
  EXPECT_EQ(alpha_reply.body.find(beta_answer), std::string::npos) << alpha_reply.body;

  auto runs_of = [&](const std::string& session) {
    HttpResponse r = served.get("/api/chat-runs?session_id=" + session);
    EXPECT_EQ(r.status, 200) << r.body;
    Json list = Json::parse(r.body);
    return list.is_array() ? list : list["runs"];
  };
  HttpResponse beta_session = served.get("/api/sessions/" + beta);
  ASSERT_EQ(beta_session.status, 200) << beta_session.body;
  const std::string beta_native = Json::parse(beta_session.body).value("tovrin_session_id", "");
  ASSERT_FALSE(beta_native.empty()) << beta_session.body;
  EXPECT_EQ(alpha_reply.body.find(beta_native), std::string::npos) << alpha_reply.body;
  for (const auto& run : runs_of(alpha)) EXPECT_EQ(run.dump().find(beta_native), std::string::npos) << run.dump(2);
  HttpResponse messages = served.get("/api/sessions/" + alpha + "/messages");
  EXPECT_EQ(messages.body.find(beta_answer), std::string::npos) << messages.body;
  EXPECT_EQ(messages.body.find(beta_native), std::string::npos) << messages.body;
  HttpResponse session = served.get("/api/sessions/" + alpha);
  EXPECT_EQ(session.body.find(beta_native), std::string::npos) << session.body;
  server.stop();
}

// A chat deleted while its command-line turn works, on either send route:
// the turn's answer is not written back, so the store keeps no message list
// for the chat.
TEST(ChatDeletionServing, AChatDeletedMidTurnGetsNothingWrittenBack) {
  ombrel::test::TempDir scratch;
  ServedPlatform served("cli");
  ASSERT_TRUE(served.start());
  std::vector<std::string> chats;
  for (const char* route : {"/api/messages", "/api/messages/stream"}) {
    SCOPED_TRACE(route);
    const std::filesystem::path flag = scratch.path() / ("release-" + std::to_string(chats.size()));
    ft::set_rules(served.platform.home(),
                  Json::array({{{"id", "held"},
                                {"surface", "chat"},
                                {"match", {{"text", "the held question"}}},
                                {"do", Json::array({{{"wait_file", {{"path", flag.string()}, {"seconds", 120}}}}})}}}));
    const std::size_t calls = ft::read_calls(served.platform.home(), "chat", "call").size();
    const std::string chat = served.new_session("soon deleted");
    chats.push_back(chat);
    HttpResponse reply;
    std::thread turn([&] {
      HttpClient other("127.0.0.1", served.server.port(), std::chrono::seconds(120));
      reply = other.post(route,
                         Json{{"session_id", chat}, {"content", "the held question"}, {"agent_id", "kivo"}}.dump(),
                         served.op.guarded_json);
    });
    EXPECT_TRUE(ombrel::test::wait_until(
        [&] { return ft::read_calls(served.platform.home(), "chat", "call").size() > calls; },
        std::chrono::seconds(60)));
    HttpResponse deleted = served.browser->request("DELETE", "/api/sessions/" + chat, served.op.guarded);
    { std::ofstream touch(flag); }
    turn.join();
    EXPECT_EQ(deleted.status, 204) << deleted.body;
  }
  ASSERT_TRUE(served.server.stop());
  std::ifstream file(std::filesystem::path(served.server.data_dir()) / "store.json");
  const Json store = Json::parse(file);
  for (const std::string& chat : chats) {
    EXPECT_FALSE(store["sessions"].contains(chat)) << store["sessions"].dump();
    EXPECT_FALSE(store["messages"].contains(chat)) << store["messages"].dump(1).substr(0, 2000);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ChatTurnServing,
                         ::testing::Values(TransportCase{"cli", "The stand-in answered your message.\n"
                                                                "This is the second line of the answer."},
                                           TransportCase{"", "Hello"}),
                         [](const ::testing::TestParamInfo<TransportCase>& info) {
                           return std::string(*info.param.transport ? "CommandLine" : "AgentService");
                         });

}  // namespace
