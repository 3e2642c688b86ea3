// Chat turns through the real server binary on the stand-in's platform: the
// plain send and the streamed send, on the command-line child and on the
// agent service (the default transport), end with the agent's answer stored;
// /stop and the chat's deletion end a turn that works.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/process/proc.hpp"
#include "redaction/registry.hpp"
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
  explicit ServedPlatform(std::string_view transport, std::map<std::string, std::string> extra_env = {},
                          const Json& platform_spec = Json::object())
      : platform(platform_spec), server(environment(platform, transport, std::move(extra_env))) {}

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

  // A chat's stored messages, and its runs, as the client reads them.
  Json messages_of(const std::string& session_id) {
    HttpResponse r = get("/api/sessions/" + session_id + "/messages");
    EXPECT_EQ(r.status, 200) << r.body;
    Json list = Json::parse(r.body, nullptr, false);
    return list.is_array() ? list : list["messages"];
  }
  Json runs_of(const std::string& session_id) {
    HttpResponse r = get("/api/chat-runs?session_id=" + session_id);
    EXPECT_EQ(r.status, 200) << r.body;
    Json list = Json::parse(r.body, nullptr, false);
    return list.is_array() ? list : list["runs"];
  }

  ft::FakeTovrin platform;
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

  HttpResponse beta_session = served.get("/api/sessions/" + beta);
  ASSERT_EQ(beta_session.status, 200) << beta_session.body;
  const std::string beta_native = Json::parse(beta_session.body).value("tovrin_session_id", "");
  ASSERT_FALSE(beta_native.empty()) << beta_session.body;
  EXPECT_EQ(alpha_reply.body.find(beta_native), std::string::npos) << alpha_reply.body;
  for (const auto& run : served.runs_of(alpha)) EXPECT_EQ(run.dump().find(beta_native), std::string::npos) << run.dump(2);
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

// Still running: in /proc and no zombie (nothing here may reap an orphan).
bool runs(pid_t pid) {
  auto stat = ombrel::core::process::read_proc_stat(pid);
  return stat && stat->state != 'Z';
}

bool ends(pid_t pid) { return ombrel::test::wait_until([pid] { return !runs(pid); }, std::chrono::seconds(60)); }

std::vector<pid_t> pids_of(const std::vector<Json>& records) {
  std::vector<pid_t> out;
  for (const Json& r : records) out.push_back(r["pid"].get<pid_t>());
  return out;
}

// A command-line child that forks a grandchild holding its output and exits
// 0: the run ends, and the grandchild with it, the server still running.
TEST(ChildGroupServing, WhatAChildLeftRunningEndsWithItsRun) {
  ServedPlatform served("cli", {{"OMBREL_TEST_DURATION_SCALE", "0.05"}});
  ft::set_rules(served.platform.home(), Json::array(), 300);
  ASSERT_TRUE(served.start());
  const std::string chat = served.new_session("grandchild");
  HttpResponse reply = served.browser->post(
      "/api/messages",
      Json{{"session_id", chat}, {"content", "[[fake:grandchild=250]] leave something behind"}, {"agent_id", "kivo"}}
          .dump(),
      served.op.guarded_json);
  ASSERT_EQ(reply.status, 200) << reply.body << "\n" << served.server.child().err();
  const auto grandchildren = pids_of(ft::read_calls(served.platform.home(), "grandchild", "spawn"));
  ASSERT_EQ(grandchildren.size(), 1u);
  EXPECT_TRUE(ends(grandchildren[0]));
  EXPECT_FALSE(served.server.child().poll_exit());
  served.server.stop();
}

// kill -9 of the server with an agent-service turn live, then again with two
// command-line turns live (one child with a grandchild of its own): the next
// start on the same data folder stops everything the crashed life started
// before it starts anything, and the interrupted runs (streamed sends, so
// stored runs) are settled by the stale-run sweep as failed.
TEST(ChildGroupServing, NothingACrashedServerStartedOutlivesTheNextStart) {
  ServedPlatform served("", {{"OMBREL_TEST_DURATION_SCALE", "0.05"}});
  const ft::FakeHome& home = served.platform.home();
  ft::set_rules(home,
                Json::array({{{"id", "forks"},
                              {"surface", "chat"},
                              {"match", {{"text", "the forking question"}}},
                              {"do", Json::array({{{"grandchild", {{"seconds", 250}}}}, {{"hang", true}}})}}}),
                300);
  auto crash = [](ServerLauncher& server, std::vector<std::thread>& turns) {
    server.child().send_signal(SIGKILL);
    server.child().wait(std::chrono::seconds(20));
    for (auto& t : turns) t.join();
    turns.clear();
  };
  auto send_in_background = [](std::uint16_t port, const ombrel::test::HeaderList& guarded, std::string chat,
                               std::string content) {
    return std::thread([=] {
      // The crash cuts the reply off.
      try {
        HttpClient client("127.0.0.1", port, std::chrono::seconds(120));
        client.post("/api/messages/stream",
                    Json{{"session_id", chat}, {"content", content}, {"agent_id", "kivo"}}.dump(), guarded);
      } catch (const std::exception&) {
      }
    });
  };
  std::vector<std::thread> turns;
  std::vector<std::string> chats;

  // First life, on the agent service: a turn that holds.
  ASSERT_TRUE(served.start());
  chats.push_back(served.new_session("service turn"));
  turns.push_back(send_in_background(served.server.port(), served.op.guarded_json, chats.back(),
                                     "[[fake:hold=250]] the held service question"));
  ASSERT_TRUE(ft::wait_for_call(
      home,
      [](const Json& r) { return r.value("surface", "") == "rpc" && r["details"].value("method", "") == "prompt.submit"; },
      std::chrono::seconds(60)));
  std::vector<pid_t> started;
  for (const Json& call : ft::read_calls(home, "cli", "call")) {
    if (call["argv"].size() > 1 && call["argv"][1] == "serve") started.push_back(call["pid"].get<pid_t>());
  }
  ASSERT_EQ(started.size(), 1u);
  crash(served.server, turns);

  // Second life, on the command line, over the same data folder.
  ServerLauncher second(ServedPlatform::environment(
      served.platform, "cli", {{"OMBREL_TEST_DURATION_SCALE", "0.05"}, {"OMBREL_DATA_DIR", served.server.data_dir()}}));
  ASSERT_TRUE(second.start()) << second.child().err();
  EXPECT_TRUE(ends(started[0])) << "the first life's agent service";
  {
    HttpClient browser("127.0.0.1", second.port(), std::chrono::seconds(120));
    auto op = ombrel::test::sign_in_operator(browser, second.port(), "operator", "dummy-operator-password");
    ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
    for (const char* content : {"the forking question", "[[fake:hang=silent]] the silent question"}) {
      HttpResponse created = browser.post("/api/sessions", Json{{"name", content}}.dump(), op.guarded_json);
      ASSERT_EQ(created.status, 200) << created.body;
      chats.push_back(Json::parse(created.body)["id"]);
      turns.push_back(send_in_background(second.port(), op.guarded_json, chats.back(), content));
    }
  }
  // The crash comes once both children's starts are on disk: a start is
  // recorded just after the spawn, and one a crash beats is not the
  // ledger's to stop.
  const std::filesystem::path records = std::filesystem::path(served.server.data_dir()) / "children";
  auto recorded = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
      n += it->path().extension() == ".json";
    }
    return n;
  };
  ASSERT_TRUE(ombrel::test::wait_until(
      [&] {
        return ft::read_calls(home, "chat", "call").size() == 2 &&
               ft::read_calls(home, "grandchild", "spawn").size() == 1 && recorded() >= 2;
      },
      std::chrono::seconds(60)))
      << second.child().err();
  started = pids_of(ft::read_calls(home, "chat", "call"));
  started.push_back(pids_of(ft::read_calls(home, "grandchild", "spawn"))[0]);
  crash(second, turns);

  // Third life: nothing of the second is left, and every interrupted run
  // is settled.
  ASSERT_TRUE(served.start());
  for (pid_t pid : started) EXPECT_TRUE(ends(pid)) << pid;
  auto statuses = [&] {
    std::vector<std::string> out;
    for (const std::string& chat : chats) {
      HttpResponse r = served.get("/api/chat-runs?session_id=" + chat);
      const Json list = r.status == 200 ? Json::parse(r.body) : Json::array();
      for (const Json& run : list.is_array() ? list : list["runs"]) out.push_back(run.value("status", ""));
    }
    return out;
  };
  const std::vector<std::string> settled(chats.size(), "failed_visible");
  EXPECT_TRUE(ombrel::test::wait_until([&] { return statuses() == settled; }, std::chrono::seconds(60)))
      << Json(statuses()).dump() << "\n" << served.server.child().err();
  served.server.stop();
}

// The rule that answers the service's "prompt.submit" as `effect` says.
Json prompt_rule(Json effect) {
  return Json::array({{{"id", "prompt"},
                       {"surface", "rpc"},
                       {"match", {{"method", "prompt.submit"}}},
                       {"do", std::move(effect)}}});
}

// The agent service holds the prompt's answer back with no event meanwhile,
// long past the time after which a run counts as stale, while the stale
// sweep passes again and again: the run's turn is live in this process, so
// the sweep leaves it alone, and the run ends once, with one reply.
TEST(ServiceTurnServing, TheSweepLeavesARunWhoseTurnWaitsOnItsPrompt) {
  // At this scale a run untouched for 6 s is stale, a touch keeps it live
  // for a second, and the sweep passes every 1.2 s.
  ServedPlatform served("", {{"OMBREL_TEST_DURATION_SCALE", "0.02"}});
  ft::set_rules(served.platform.home(), prompt_rule({{"delay", 12}}));
  ASSERT_TRUE(served.start());
  const std::string session_id = served.new_session("slow prompt");
  HttpResponse streamed = served.browser->post(
      "/api/messages/stream", Json{{"session_id", session_id}, {"content", "hello"}, {"agent_id", "kivo"}}.dump(),
      served.op.guarded_json);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  const std::string err = served.server.child().err();
  bool held = false;
  for (const Json& call : ft::read_calls(served.platform.home(), "rpc", "event")) {
    held |= call.contains("rule") && call["rule"] == "prompt";
  }
  ASSERT_TRUE(held);
  std::vector<std::string> names;
  for (const auto& event : ombrel::test::parse_sse_events(streamed.body)) names.push_back(event.name);
  ASSERT_GE(names.size(), 2u) << streamed.body;
  EXPECT_EQ(names.back(), "done");
  EXPECT_EQ(std::count(names.begin(), names.end(), "complete"), 1) << streamed.body;
  EXPECT_EQ(std::count(names.begin(), names.end(), "error"), 0) << streamed.body;

  const Json items = served.messages_of(session_id);
  ASSERT_EQ(items.size(), 2u) << items.dump(1);
  EXPECT_EQ(items[1]["role"], "assistant");
  EXPECT_EQ(items[1]["content"], "Hello");
  const Json run_list = served.runs_of(session_id);
  ASSERT_EQ(run_list.size(), 1u) << run_list.dump(1);
  EXPECT_EQ(run_list[0]["status"], "completed") << run_list.dump(1);
  EXPECT_EQ(run_list[0]["final_message_id"], items[1]["id"]);
  // One terminal status in the run's history: the sweep never set one.
  HttpResponse history = served.get("/api/chat-runs/" + run_list[0]["run_id"].get<std::string>() + "/events");
  ASSERT_EQ(history.status, 200) << history.body;
  int terminal_states = 0;
  for (const auto& event : ombrel::test::parse_sse_events(history.body)) {
    if (event.name != "run_state") continue;
    const std::string status = Json::parse(event.data).value("status", "");
    terminal_states += status == "completed" || status == "failed_visible" || status == "cancelled_by_user";
  }
  EXPECT_EQ(terminal_states, 1) << history.body;
  EXPECT_EQ(err.find("[chat-run-sweeper]"), std::string::npos) << err;
  EXPECT_EQ(err.find("finish refused"), std::string::npos) << err;
  served.server.stop();
}

// A prompt the service answers with anything but its acknowledgement gets
// no reply: the turn ends at once as a failure of the service, long before
// the idle limit (15 minutes, unscaled here) would end it.
TEST(ServiceTurnServing, APromptTheServiceDoesNotAcknowledgeEndsTheTurnAtOnce) {
  ServedPlatform served("");
  ft::set_rules(served.platform.home(), prompt_rule({{"result", {{"ok", false}, {"error", "queue full"}}}}));
  ASSERT_TRUE(served.start());
  const std::string session_id = served.new_session("refused prompt");
  // The client gives up after two minutes: far below the idle limit.
  HttpResponse streamed = served.browser->post(
      "/api/messages/stream", Json{{"session_id", session_id}, {"content", "hello"}, {"agent_id", "kivo"}}.dump(),
      served.op.guarded_json);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  const auto events = ombrel::test::parse_sse_events(streamed.body);
  ASSERT_FALSE(events.empty()) << streamed.body;
  EXPECT_EQ(events.back().name, "done");
  std::optional<Json> error;
  for (const auto& event : events) {
    if (event.name == "error") error = Json::parse(event.data);
  }
  ASSERT_TRUE(error) << streamed.body;
  // A refusal, not the idle limit's time-out.
  EXPECT_EQ((*error)["code"], "agent_process_failed") << error->dump();

  const Json run_list = served.runs_of(session_id);
  ASSERT_EQ(run_list.size(), 1u) << run_list.dump(1);
  EXPECT_EQ(run_list[0]["status"], "failed_visible");
  EXPECT_EQ(run_list[0]["error_summary"], "Tovrin did not accept the message: queue full") << run_list.dump(1);
  EXPECT_EQ(served.messages_of(session_id).size(), 2u);
  served.server.stop();
}

// The processes still alive whose process group is one of `groups`; a
// zombie waiting for its reaper does not count.
std::vector<int> processes_in_groups(const std::set<int>& groups) {
  std::vector<int> found;
  for (const auto& [pid, stat] : ombrel::core::process::list_processes()) {
    if (groups.contains(stat.pgrp) && stat.state != 'Z' && stat.state != 'X') found.push_back(pid);
  }
  return found;
}

// SIGTERM while three command-line turns work: one child hung, one that
// ignores SIGTERM (its approval socket open), one waiting for an approval
// decision. The service still ends, with status 0, and nothing of the
// children's process groups outlives it: the stubborn one got SIGTERM first.
TEST(ShutdownServing, AStopSignalEndsTheServiceWhileCommandLineTurnsRun) {
  ServedPlatform served("cli");
  ASSERT_TRUE(served.start());
  const ft::FakeHome& home = served.platform.home();
  const std::uint16_t port = served.server.port();
  auto body = [](const std::string& chat, const std::string& text) {
    return Json{{"session_id", chat}, {"content", text}, {"agent_id", "kivo"}}.dump();
  };
  // Reads the streamed send until a block holds `needle`.
  auto stream_until = [](HttpClient& stream, std::string_view needle) {
    while (auto block = stream.read_sse_block()) {
      if (block->find(needle) != std::string::npos) return true;
    }
    return false;
  };

  HttpClient hung("127.0.0.1", port, std::chrono::seconds(120));
  HttpResponse opened = hung.open_stream(
      "POST", "/api/messages/stream", served.op.guarded_json,
      body(served.new_session("hung"), "think forever " + ft::chat_marker("hang", "silent")));
  ASSERT_EQ(opened.status, 200) << opened.body;
  ASSERT_TRUE(stream_until(hung, "is working")) << served.server.child().err();

  HttpClient asking("127.0.0.1", port, std::chrono::seconds(120));
  opened = asking.open_stream("POST", "/api/messages/stream", served.op.guarded_json,
                              body(served.new_session("asking"), "tidy up " + ft::chat_marker("tool_approval", "ok")));
  ASSERT_EQ(opened.status, 200) << opened.body;
  ASSERT_TRUE(stream_until(asking, "approval.pending")) << served.server.child().err();

  // The stubborn turn on the plain send: its request is in flight when the
  // signal comes.
  const std::string stubborn_chat = served.new_session("stubborn");
  std::thread stubborn([&] {
    try {
      HttpClient other("127.0.0.1", port, std::chrono::seconds(120));
      (void)other.post("/api/messages", body(stubborn_chat, "hold on " + ft::chat_marker("ignore_sigterm")),
                       served.op.guarded_json);
    } catch (const std::exception&) {
      // The connection may close unanswered; the verdict is the server's exit.
    }
  });
  // A failed step below must not leave the request waiting on a live server.
  struct JoinAfterKill {
    std::thread& request;
    ombrel::test::ChildProcess& server;
    ~JoinAfterKill() {
      if (!request.joinable()) return;
      server.send_signal(SIGKILL);
      request.join();
    }
  } join_stubborn{stubborn, served.server.child()};
  auto stubborn_call = ft::wait_for_call(
      home,
      [](const Json& r) {
        return r.value("surface", "") == "chat" && r.value("kind", "") == "call" &&
               r.value("details", Json::object()).value("scenario", "") == "ignore_sigterm";
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(stubborn_call) << served.server.child().err();
  const int stubborn_pid = (*stubborn_call)["pid"];
  // Its handler is in place before it writes its session id.
  ASSERT_TRUE(ft::wait_for_call(
      home,
      [&](const Json& r) {
        return r.value("kind", "") == "event" && r.value("pid", 0) == stubborn_pid &&
               r.value("details", Json::object()).value("step", "") == "session_id_file";
      },
      std::chrono::seconds(60)));

  std::set<int> groups;
  for (const Json& call : ft::read_calls(home, "chat", "call")) groups.insert(call["pgid"].get<int>());
  ASSERT_EQ(groups.size(), 3u);

  const auto signalled = std::chrono::steady_clock::now();
  served.server.child().send_signal(SIGTERM);
  const auto ended = served.server.child().wait(std::chrono::seconds(60));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  stubborn.join();
  ASSERT_TRUE(ended) << "the server had not ended " << took.count() << " ms after SIGTERM\n"
                     << served.server.child().err();
  EXPECT_EQ(ended->signal, 0) << "ended after " << took.count() << " ms";
  EXPECT_EQ(ended->code, 0) << "ended after " << took.count() << " ms\n" << served.server.child().err();

  std::vector<int> left = processes_in_groups(groups);
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !left.empty() && std::chrono::steady_clock::now() < give_up; left = processes_in_groups(groups)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the children's groups outlived the server, the first "
                            << left.front();
  EXPECT_TRUE(ft::wait_for_call(
      home,
      [&](const Json& r) {
        return r.value("pid", 0) == stubborn_pid &&
               r.value("details", Json::object()).value("step", "") == "sigterm_ignored";
      },
      std::chrono::seconds(1)))
      << "the stubborn child never saw SIGTERM";
}

// The /voice native answer on both send routes: the service's own route
// path reaches the client as written, and the session listing, cached just
// before, counts the answer's two messages at once. (The listing's first
// rebuild also starts its background refresh, which empties the cache once
// when it ends: with three listings one of them is served from a cache
// filled before an answer, whenever that refresh ends.)
// An operator on the allow-list (in another letter case) lists the pending
// command of a command-line run, denies it, and the child reads exactly the
// decision line; the run records the request, its status and the decision.
TEST(ApprovalServing, TheOperatorsDenialReachesTheWaitingChildByteForByte) {
  ServedPlatform served("cli", {{"OMBREL_APPROVAL_ALLOWED_EMAILS", " , OPERATOR@LOCALHOST"}});
  ASSERT_TRUE(served.start());
  const ft::FakeHome& home = served.platform.home();
  const std::string chat = served.new_session("asking");
  HttpClient asking("127.0.0.1", served.server.port(), std::chrono::seconds(120));
  HttpResponse opened = asking.open_stream(
      "POST", "/api/messages/stream", served.op.guarded_json,
      Json{{"session_id", chat}, {"content", "tidy up " + ft::chat_marker("tool_approval", "ok")}, {"agent_id", "kivo"}}
          .dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  bool announced = false;
  while (auto block = asking.read_sse_block()) {
    if ((announced = block->find("approval.pending") != std::string::npos)) break;
  }
  ASSERT_TRUE(announced) << served.server.child().err();

  HttpResponse listed = served.get("/api/tovrin/approvals?session_id=" + chat);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json approvals = Json::parse(listed.body);
  ASSERT_EQ(approvals.size(), 1u) << listed.body;
  const Json& pending = approvals[0];
  EXPECT_EQ(pending["status"], "pending");
  EXPECT_EQ(pending["label"], "Run shell command");
  const std::string id = pending["approval_id"], profile = pending["profile"], session = pending["session_id"],
                    run = pending["run_id"];

  HttpResponse denied = served.browser->post(
      "/api/tovrin/approvals/resolve",
      Json{{"approval_id", id}, {"profile", profile}, {"session_id", session}, {"run_id", run}, {"decision", "deny"}}
          .dump(),
      served.op.guarded_json);
  ASSERT_EQ(denied.status, 200) << denied.body;
  EXPECT_EQ(Json::parse(denied.body)["status"], "denied");

  const std::string line = R"({"approval_id":")" + id + R"(","choice":"deny","profile":")" + profile +
                           R"(","protocol":"tovrin.approval.v1","run":")" + run + R"(","session":")" + session +
                           R"(","type":"approval.decision","version":1})" + "\n";
  auto decided = ft::wait_for_call(
      home,
      [](const Json& r) {
        return r.value("surface", "") == "approval" && r.value("details", Json::object()).contains("decision_b64");
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(decided) << served.server.child().err();
  EXPECT_EQ((*decided)["details"]["decision"], line);

  // The turn goes on to its answer; then the run's events in order.
  while (asking.read_sse_block()) {
  }
  HttpClient events("127.0.0.1", served.server.port(), std::chrono::seconds(120));
  ASSERT_EQ(events.open_stream("GET", "/api/chat-runs/" + run + "/events", {{"cookie", served.op.cookie}}).status, 200);
  std::vector<std::string> order;
  while (auto block = events.read_sse_block()) {
    for (const char* type : {"approval.pending", "approval.resolved"}) {
      if (block->starts_with(std::string("event: ") + type + "\n")) order.push_back(type);
    }
    if (block->starts_with("event: status\n") && block->find("awaiting_approval") != std::string::npos) {
      order.push_back("status");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"approval.pending", "status", "approval.resolved"}));
}

TEST(NativeAnswerServing, VoiceAnswerKeepsTheRoutePathAndTheListingFollows) {
  ServedPlatform served("cli");
  ASSERT_TRUE(served.start());
  const std::string session_id = served.new_session("voice");
  const std::string send = Json{{"session_id", session_id}, {"content", "/voice"}, {"agent_id", "kivo"}}.dump();
  auto listed_count = [&]() -> std::int64_t {
    HttpResponse listed = served.get("/api/sessions");
    EXPECT_EQ(listed.status, 200) << listed.body;
    for (const Json& s : Json::parse(listed.body)) {
      if (s["id"] == session_id) return s["message_count"].get<std::int64_t>();
    }
    ADD_FAILURE() << "not listed: " << listed.body;
    return -1;
  };
  const std::string kept = R"("tts_status_endpoint":"/api/voice/tts/providers")";

  EXPECT_EQ(listed_count(), 0);
  HttpResponse plain = served.browser->post("/api/messages", send, served.op.guarded_json);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_NE(plain.body.find(kept), std::string::npos) << plain.body;
  EXPECT_EQ(listed_count(), 2);

  HttpResponse streamed = served.browser->post("/api/messages/stream", send, served.op.guarded_json);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  const std::string mark = "event: slash_command\ndata: ";
  const auto event = streamed.body.find(mark);
  ASSERT_NE(event, std::string::npos) << streamed.body;
  const std::string data =
      streamed.body.substr(event + mark.size(), streamed.body.find('\n', event + mark.size()) - event - mark.size());
  EXPECT_NE(data.find(kept), std::string::npos) << data;
  EXPECT_EQ(listed_count(), 4);
  served.server.stop();
}

bool group_has_live_member(pid_t pgid) { return !processes_in_groups({pgid}).empty(); }

// A streamed turn the stand-in holds open until the service stops it: the
// command-line child hangs, the agent service accepts the prompt and never
// answers it.
class HeldTurnServing : public ::testing::TestWithParam<const char*> {
 protected:
  bool cli() const { return std::string_view(GetParam()) == "cli"; }

  // Starts the turn in `chat` and returns once the stand-in holds it.
  void start_held_turn(ServedPlatform& served, const std::string& chat) {
    const ft::FakeHome& home = served.platform.home();
    if (cli()) {
      ft::set_rules(home, Json::array({{{"id", "held"},
                                        {"surface", "chat"},
                                        {"match", {{"text", {{"contains", "the held question"}}}}},
                                        {"do", {{"hang", true}}}}}));
    } else {
      ft::set_rules(home, Json::array({{{"id", "held"},
                                        {"surface", "rpc"},
                                        {"match", {{"method", "prompt.submit"}}},
                                        {"do", {{"result", {{"ok", true}}}}}}}));
    }
    turn_ = std::thread([this, &served, chat] {
      HttpClient other("127.0.0.1", served.server.port(), std::chrono::seconds(120));
      stream_ = other.post("/api/messages/stream",
                           Json{{"session_id", chat}, {"content", "the held question"}, {"agent_id", "kivo"}}.dump(),
                           served.op.guarded_json);
    });
    held_ = cli() ? ft::wait_for_call(
                        home, [](const Json& r) { return r.value("surface", "") == "chat" && r.value("kind", "") == "call"; },
                        std::chrono::seconds(60))
                  : ft::wait_for_call(home, [](const Json& r) { return rpc_method(r) == "prompt.submit"; },
                                      std::chrono::seconds(60));
    ASSERT_TRUE(held_) << served.server.child().err();
  }

  // The streamed reply, once the turn has ended.
  const HttpResponse& turn_reply() {
    if (turn_.joinable()) turn_.join();
    return stream_;
  }

  // The held turn was stopped where it ran: the child's whole process group
  // is gone, or the agent service was told to interrupt the session.
  void expect_turn_stopped(ServedPlatform& served) {
    if (cli()) {
      const pid_t group = (*held_)["pgid"].get<pid_t>();
      EXPECT_TRUE(ombrel::test::wait_until([&] { return !group_has_live_member(group); }, std::chrono::seconds(60)))
          << "the child's process group " << group << " is still alive";
    } else {
      EXPECT_TRUE(ft::wait_for_call(
          served.platform.home(), [](const Json& r) { return rpc_method(r) == "session.interrupt"; },
          std::chrono::seconds(60)));
    }
  }

  std::vector<Json> runs_of(ServedPlatform& served, const std::string& chat) {
    HttpResponse r = served.get("/api/chat-runs?session_id=" + chat);
    EXPECT_EQ(r.status, 200) << r.body;
    Json list = r.status == 200 ? Json::parse(r.body) : Json::array();
    const Json& items = list.is_array() ? list : list["runs"];
    return std::vector<Json>(items.begin(), items.end());
  }

  static std::string rpc_method(const Json& r) {
    if (r.value("surface", "") != "rpc" || !r.contains("details")) return {};
    return r["details"].value("method", "");
  }

  ~HeldTurnServing() override {
    if (turn_.joinable()) turn_.join();
  }

 private:
  std::thread turn_;
  HttpResponse stream_;
  std::optional<Json> held_;
};

// /stop while the turn works is answered at once, without waiting behind the
// turn; the turn is stopped where it runs, its run ends cancelled by the
// user with the stop's answer as its reply, and its stream closes. A /stop
// with nothing running says so and changes no run.
TEST_P(HeldTurnServing, StopEndsTheTurnThatWorksAndSaysSoWhenNoneDoes) {
  ServedPlatform served(GetParam(), {{"OMBREL_TEST_DURATION_SCALE", "0.05"}});
  ASSERT_TRUE(served.start());
  HttpClient& browser = *served.browser;
  const ombrel::test::HeaderList& guarded = served.op.guarded_json;
  const std::string chat = served.new_session("stoppable");
  const std::string stop = Json{{"session_id", chat}, {"content", "/stop"}, {"agent_id", "kivo"}}.dump();

  HttpResponse idle = browser.post("/api/messages/stream", stop, guarded);
  ASSERT_EQ(idle.status, 200) << idle.body;
  EXPECT_NE(idle.body.find("No agent turn is running in this Ombrel chat."), std::string::npos) << idle.body;
  EXPECT_TRUE(runs_of(served, chat).empty());

  start_held_turn(served, chat);
  std::vector<Json> working = runs_of(served, chat);
  ASSERT_EQ(working.size(), 1u);
  const std::string run_id = working[0]["run_id"];
  EXPECT_EQ(working[0]["status"], "running");

  HttpResponse stopped = browser.post("/api/messages", stop, guarded);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  const Json answer = Json::parse(stopped.body);
  EXPECT_EQ(answer["agent_message"]["content"], "Stopping the agent turn running in this Ombrel chat.");
  EXPECT_EQ(answer["slash_command"]["scope"], "native");
  EXPECT_EQ(answer["slash_command"]["state_changes"]["stopped_run_ids"], Json::array({run_id}));
  const std::string answer_id = answer["agent_message"]["id"];

  expect_turn_stopped(served);
  const HttpResponse& streamed = turn_reply();
  ASSERT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body.find("event: error"), std::string::npos) << streamed.body;
  const auto last_run = streamed.body.rfind("event: chat_run");
  ASSERT_NE(last_run, std::string::npos) << streamed.body;
  EXPECT_NE(streamed.body.find("\"cancelled_by_user\"", last_run), std::string::npos) << streamed.body;
  EXPECT_LT(last_run, streamed.body.rfind("event: done")) << streamed.body;

  const std::vector<Json> ended = runs_of(served, chat);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["status"], "cancelled_by_user") << ended[0].dump();
  EXPECT_EQ(ended[0]["phase"], "explicit_stop");
  EXPECT_EQ(ended[0]["final_message_id"], answer_id);
  EXPECT_EQ(ended[0].value("error_summary", "").rfind("explicit_stop: agent process ", 0), 0u) << ended[0].dump();
  HttpResponse events = served.get("/api/chat-runs/" + run_id + "/events");
  ASSERT_EQ(events.status, 200) << events.body;
  EXPECT_EQ(events.body.rfind("event: done"), events.body.rfind("event: ")) << events.body;

  // The stop's answer is the run's reply: no failure message follows it.
  HttpResponse messages = served.get("/api/sessions/" + chat + "/messages");
  ASSERT_EQ(messages.status, 200) << messages.body;
  const Json list = Json::parse(messages.body);
  const Json& items = list.is_array() ? list : list["messages"];
  ASSERT_EQ(items.size(), 5u) << messages.body;
  EXPECT_EQ(items[4]["id"], answer_id);
  if (cli()) {
    EXPECT_TRUE(served.server.child().wait_for_stderr("[chat-cancel] phase=explicit_stop", std::chrono::seconds(60)))
        << served.server.child().err();
  }
  served.server.stop();
}

// Deleting a chat while its turn works stops the turn as /stop does; no run
// of the chat is left working.
TEST_P(HeldTurnServing, DeletingAChatStopsItsTurn) {
  ServedPlatform served(GetParam(), {{"OMBREL_TEST_DURATION_SCALE", "0.05"}});
  ASSERT_TRUE(served.start());
  const std::string chat = served.new_session("soon deleted");
  start_held_turn(served, chat);

  HttpResponse deleted = served.browser->request("DELETE", "/api/sessions/" + chat, served.op.guarded);
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  expect_turn_stopped(served);
  EXPECT_EQ(turn_reply().status, 200);
  const std::vector<Json> ended = runs_of(served, chat);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["status"], "cancelled_by_user") << ended[0].dump();
  ASSERT_TRUE(served.server.stop());
  std::ifstream file(std::filesystem::path(served.server.data_dir()) / "store.json");
  const Json store = Json::parse(file);
  EXPECT_FALSE(store["sessions"].contains(chat));
  EXPECT_FALSE(store["messages"].contains(chat)) << store["messages"].dump(1).substr(0, 2000);
}

// A reader of the server's standard error that stops reading (here: a pipe
// nobody reads while a chat child prints 20,000 status lines a second, each
// a stored run event with a diagnostic line of its own) costs diagnostic
// lines, never the service: /health answers all along, the run ends with
// every event stored, and once the pipe is read the lost lines are counted.
TEST(DiagnosticsServing, AStderrNobodyReadsNeverStallsTheService) {
  // The event path of the unoptimised sanitizer build carries a few hundred
  // events a second on a busy machine: there a second of the flood, still
  // far more lines than the pipe and the writer's queue hold together.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OMBREL_TEST_SANITIZED 1
#endif
#endif
#ifdef OMBREL_TEST_SANITIZED
  constexpr int kSeconds = 1;
#else
  constexpr int kSeconds = 5;
#endif
  constexpr int kRate = 20000;
  // The child waits on its full pipe for as long as the server takes to
  // read it: let it live beyond its usual cap.
  ServedPlatform served("cli", {}, Json{{"lifetime", 600}});
  ASSERT_TRUE(served.start());
  const std::string chat = served.new_session("flood");

  std::atomic<bool> finished{false};
  HttpResponse streamed;
  std::thread run([&] {
    const std::string content = "flood [[fake:lines=" + std::to_string(kRate) + "]] [[fake:seconds=" +
                                std::to_string(kSeconds) + "]]";
    try {
      streamed = served.browser->post("/api/messages/stream",
                                      Json{{"session_id", chat}, {"content", content}, {"agent_id", "kivo"}}.dump(),
                                      served.op.guarded_json);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "streamed send: " << e.what();
    }
    finished = true;
  });

  // Each answer within a generous deadline: a stalled server never answers.
  HttpClient probe("127.0.0.1", served.server.port(), std::chrono::seconds(10));
  int answered = 0;
  int failed = 0;
  while (!finished) {
    try {
      failed += probe.get("/health").status != 200;
      ++answered;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "GET /health: " << e.what();
      ++failed;
      probe.close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered, 0);
  ASSERT_EQ(streamed.status, 200);
  EXPECT_NE(streamed.body.find("event: complete"), std::string::npos)
      << streamed.body.substr(streamed.body.size() - std::min<std::size_t>(streamed.body.size(), 2000));

  const Json runs = served.runs_of(chat);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "completed") << runs[0].dump();
  // Every line reached the run's durable event log as a status event of its
  // own, and the reply (which carries some of the latest ones twice).
  // Counted by kind: a slow build's redaction may give up on a message
  // and mark it instead.
  constexpr std::size_t kLines = static_cast<std::size_t>(kRate) * kSeconds;
  auto occurrences = [](const std::string& text, const std::string& mark) {
    std::size_t n = 0;
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
    return n;
  };
  auto status_events = [&](const std::string& text) { return occurrences(text, "\"kind\":\"status\""); };
  // A redaction that ran out of its time budget (a busy machine) marks every
  // string of that event, its kind included: the event is there, marked.
  [[maybe_unused]] auto marked_events = [&](const std::string& text) {
    return occurrences(text, "\"kind\":\"" + std::string(ombrel::redaction::kLimitExceededText) + "\"");
  };
#ifndef OMBREL_TEST_SANITIZED
  EXPECT_GE(status_events(streamed.body) + marked_events(streamed.body), kLines);
#endif
  const std::filesystem::path log_path = std::filesystem::path(served.server.data_dir()) / "chat-run-events" /
                                         (runs[0]["run_id"].get<std::string>() + ".jsonl");
  auto read_log = [&] {
    std::ifstream log(log_path);
    return std::string(std::istreambuf_iterator<char>(log), {});
  };
  std::string log_text = read_log();
#ifndef OMBREL_TEST_SANITIZED
  // The last lines may still be on their way to the file when the reply ends.
  ombrel::test::wait_until(
      [&] {
        log_text = read_log();
        return status_events(log_text) + marked_events(log_text) >= kLines;
      },
      std::chrono::seconds(60));
#endif
  const std::size_t logged = status_events(log_text);
#ifdef OMBREL_TEST_SANITIZED
  // The sanitizer build's event path falls behind a flood this fast and
  // its time-budgeted redaction gives up on some lines; what it stores is
  // never more than the child printed.
  EXPECT_GT(logged, 0u);
  EXPECT_LE(logged, kLines);
#else
  EXPECT_LE(logged, kLines);
  EXPECT_GE(logged + marked_events(log_text), kLines);
#endif

  EXPECT_TRUE(served.server.child().wait_for_stderr(" diagnostic lines dropped", std::chrono::seconds(60)));
  served.server.stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, HeldTurnServing, ::testing::Values("cli", ""),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(*info.param ? "CommandLine" : "AgentService");
                         });

INSTANTIATE_TEST_SUITE_P(Transports, ChatTurnServing,
                         ::testing::Values(TransportCase{"cli", "The stand-in answered your message.\n"
                                                                "This is the second line of the answer."},
                                           TransportCase{"", "Hello"}),
                         [](const ::testing::TestParamInfo<TransportCase>& info) {
                           return std::string(*info.param.transport ? "CommandLine" : "AgentService");
                         });

}  // namespace
