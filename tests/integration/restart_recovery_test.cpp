// A restarted server binary settles the runs its last life left behind: over
// a store file holding a run that never started, a provider retry that fell
// due on a native session, and three started runs (one whose native session
// holds an answer, one whose has none, one with no native session known), the
// retry worker's first pass relaunches the first with the user's text,
// continues the second on its native session, stores the answer found for the
// third and fails the last two visibly: the last never gets another chat's
// answer.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/wait.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using ombrel::test::ServerLauncher;
using Json = nlohmann::json;

constexpr const char* kAnswer = "The stand-in answered your message.\nThis is the second line of the answer.";

Json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return Json::parse(in);
}

// The same instant in 2020: long idle for any staleness, long due for any retry.
std::string years_ago(std::string stamp) { return stamp.replace(0, 4, "2020"); }

std::string utc_stamp(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

struct Operator {
  HttpClient http;
  std::string cookie;
  ombrel::test::HeaderList guarded;

  explicit Operator(std::uint16_t port) : http("127.0.0.1", port, std::chrono::seconds(60)) {
    auto op = ombrel::test::sign_in_operator(http, port, "operator", "dummy-operator-password");
    cookie = std::move(op.cookie);
    guarded = std::move(op.guarded_json);
  }

  // A session with one finished exchange (a streamed send, so a stored run); its id.
  std::string session_with_exchange(const std::string& name) {
    HttpResponse created = http.post("/api/sessions", Json{{"name", name}}.dump(), guarded);
    EXPECT_EQ(created.status, 200) << created.body;
    const std::string id = Json::parse(created.body)["id"];
    HttpResponse sent = http.post(
        "/api/messages/stream", Json{{"session_id", id}, {"content", "first question"}, {"agent_id", "kivo"}}.dump(), guarded);
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_NE(sent.body.find("event: complete"), std::string::npos) << sent.body;
    return id;
  }

  Json messages(const std::string& session_id) {
    HttpResponse r = http.get("/api/sessions/" + session_id + "/messages", {{"cookie", cookie}});
    EXPECT_EQ(r.status, 200) << r.body;
    Json list = Json::parse(r.body);
    return list.is_array() ? list : list["messages"];
  }
};

TEST(RestartRecoveryServing, TheFirstPassSettlesEveryKindOfRunLeftBehind) {
  ft::FakeTovrin platform(Json::object());
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_TEST_DURATION_SCALE"] = "0.05";
  env["OMBREL_CHAT_TRANSPORT"] = "cli";
  ServerLauncher server(env);

  // First life: two sessions with a finished exchange each.
  ASSERT_TRUE(server.start()) << server.child().err();
  std::string never_session, due_session, answered_session, silent_session, unbound_session;
  {
    Operator op(server.port());
    ASSERT_FALSE(op.cookie.empty());
    never_session = op.session_with_exchange("never started");
    due_session = op.session_with_exchange("provider retry");
    answered_session = op.session_with_exchange("answered on disk");
    silent_session = op.session_with_exchange("no answer");
    unbound_session = op.session_with_exchange("no native session");
  }
  server.stop();

  // Left behind: in each session a newer user message whose run has no driver.
  const std::filesystem::path store_path = std::filesystem::path(server.data_dir()) / "store.json";
  Json store = read_json(store_path);
  Json finished, answered_finished;
  for (auto& [id, run] : store["chat_runs"].items()) {
    if (run["ombrel_session_id"] == due_session) finished = run;
    if (run["ombrel_session_id"] == answered_session) answered_finished = run;
  }
  ASSERT_TRUE(finished.is_object()) << store.dump(1).substr(0, 6000);
  ASSERT_TRUE(finished.contains("native_session_id_actual")) << finished.dump(2);
  const std::string native = finished["native_session_id_actual"];

  auto leave_behind = [&](const std::string& session, const std::string& run_id, const std::string& text) {
    Json& messages = store["messages"][session];
    Json user = messages[0];
    ASSERT_EQ(user["role"], "user");
    user["id"] = "left-" + run_id;
    user["content"] = text;
    messages.push_back(user);
    Json run = finished;
    for (const char* gone : {"completed_at", "exit_code", "error_summary", "final_message_id", "failure_category",
                             "native_session_id_actual", "native_session_id_requested", "launch_attempted_at"}) {
      run.erase(gone);
    }
    run["run_id"] = run_id;
    run["launch_retry_attempts"] = 0;
    run["ombrel_session_id"] = session;
    run["user_message_id"] = user["id"];
    run["started_at"] = years_ago(run["started_at"]);
    run["updated_at"] = years_ago(run["updated_at"]);
    store["chat_runs"][run_id] = run;
  };
  leave_behind(never_session, "run-never", "the question asked before the restart");
  leave_behind(due_session, "run-due", "the question cut off by the provider");
  store["chat_runs"]["run-never"]["status"] = "queued";
  store["chat_runs"]["run-never"]["phase"] = "queued";
  // Started before the restart: one whose native session holds an answer
  // written after it started, one whose native session has none.
  leave_behind(answered_session, "run-answered", "the question answered while the server was down");
  leave_behind(silent_session, "run-silent", "the question nobody answered");
  for (const char* id : {"run-answered", "run-silent"}) {
    store["chat_runs"][id]["status"] = "running";
    store["chat_runs"][id]["phase"] = "streaming";
  }
  store["chat_runs"]["run-answered"]["native_session_id_actual"] = answered_finished["native_session_id_actual"];
  store["chat_runs"]["run-silent"]["native_session_id_actual"] = "20250101_130000_b7c8d9";
  // Started after every answer the platform holds (the earlier exchanges
  // would otherwise answer it), last heard of long ago.
  store["chat_runs"]["run-silent"]["started_at"] = utc_stamp(std::time(nullptr) + 1);
  store["sessions"][silent_session].erase("tovrin_session_id");
  // Started long ago with no native session known: every other chat's
  // answer since is newer than its start, and none of them is its own.
  leave_behind(unbound_session, "run-unbound", "the question whose session nobody knows");
  store["chat_runs"]["run-unbound"]["status"] = "running";
  store["chat_runs"]["run-unbound"]["phase"] = "streaming";
  store["chat_runs"]["run-unbound"]["launch_attempted_at"] = store["chat_runs"]["run-unbound"]["started_at"];
  store["sessions"][unbound_session].erase("tovrin_session_id");
  Json& due = store["chat_runs"]["run-due"];
  due["status"] = "recovering_provider";
  due["phase"] = "provider_retry_scheduled";
  due["native_session_id_actual"] = native;
  due["provider_recovery_attempts"] = 1;
  due["provider_recovery_max_attempts"] = 3;
  due["next_provider_recovery_at"] = due["updated_at"];
  {
    std::ofstream out(store_path, std::ios::trunc);
    out << store.dump();
  }
  const std::size_t calls_before = ft::read_calls(platform.home(), {}, "call").size();

  // Second life: the worker's first pass runs at start.
  ASSERT_TRUE(server.start()) << server.child().err();
  Operator op(server.port());
  ASSERT_FALSE(op.cookie.empty());
  auto run_status = [&](const std::string& session, const std::string& run_id) -> Json {
    HttpResponse r = op.http.get("/api/chat-runs?session_id=" + session, {{"cookie", op.cookie}});
    if (r.status != 200) return Json();
    Json list = Json::parse(r.body);
    const Json& runs = list.is_array() ? list : list["runs"];
    for (const auto& run : runs) {
      if (run["run_id"] == run_id) return run;
    }
    return Json();
  };
  const bool settled = ombrel::test::wait_until(
      [&] {
        return run_status(never_session, "run-never").value("status", "") == "completed" &&
               run_status(due_session, "run-due").value("status", "") == "completed" &&
               run_status(answered_session, "run-answered").value("status", "") == "completed" &&
               run_status(silent_session, "run-silent").value("status", "") == "failed_visible" &&
               run_status(unbound_session, "run-unbound").value("status", "") == "failed_visible";
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(settled) << run_status(never_session, "run-never").dump() << "\n"
                       << run_status(due_session, "run-due").dump() << "\n"
                       << run_status(answered_session, "run-answered").dump() << "\n"
                       << run_status(silent_session, "run-silent").dump() << "\n"
                       << run_status(unbound_session, "run-unbound").dump() << "\n"
                       << server.child().err();
  EXPECT_EQ(run_status(never_session, "run-never")["phase"], "completed_after_restart_recovery");
  EXPECT_EQ(run_status(due_session, "run-due")["phase"], "completed_after_restart_recovery");
  EXPECT_EQ(run_status(answered_session, "run-answered")["phase"], "recovered_final");
  EXPECT_EQ(run_status(silent_session, "run-silent")["phase"], "failed_visible");
  const Json unbound = run_status(unbound_session, "run-unbound");
  EXPECT_EQ(unbound["phase"], "failed_visible");
  EXPECT_FALSE(unbound.contains("native_session_id_actual") && !unbound["native_session_id_actual"].is_null())
      << unbound.dump(2);

  // The call log: a relaunch carrying the user's text, a continuation on the native session.
  auto calls = ft::read_calls(platform.home(), {}, "call");
  ASSERT_GT(calls.size(), calls_before);
  bool relaunched = false, continued = false;
  for (std::size_t i = calls_before; i < calls.size(); ++i) {
    const std::string call = calls[i].dump();
    if (call.find("the question asked before the restart") != std::string::npos) relaunched = true;
    if (call.find("Continue the interrupted native Tovrin turn") != std::string::npos &&
        call.find(native) != std::string::npos) {
      continued = true;
    }
  }
  EXPECT_TRUE(relaunched) << Json(calls).dump(2);
  EXPECT_TRUE(continued) << Json(calls).dump(2);

  for (const std::string& session : {never_session, due_session}) {
    const Json items = op.messages(session);
    ASSERT_EQ(items.size(), 4u) << items.dump(2);
    EXPECT_EQ(items[2]["role"], "user");
    EXPECT_EQ(items[3]["role"], "assistant");
    EXPECT_EQ(items[3]["content"], kAnswer);
  }
  // The answer found on the native session is stored; the silent run ends
  // with a visible failure message and no second one.
  const Json answered = op.messages(answered_session);
  ASSERT_EQ(answered.size(), 4u) << answered.dump(2);
  EXPECT_EQ(answered[3]["content"], kAnswer);
  const Json silent = op.messages(silent_session);
  ASSERT_EQ(silent.size(), 4u) << silent.dump(2);
  EXPECT_EQ(silent[3]["role"], "assistant");
  EXPECT_NE(silent[3]["content"], kAnswer);
  const Json unbound_messages = op.messages(unbound_session);
  ASSERT_EQ(unbound_messages.size(), 4u) << unbound_messages.dump(2);
  EXPECT_NE(unbound_messages[3]["content"], kAnswer);
  server.stop();
}

}  // namespace
