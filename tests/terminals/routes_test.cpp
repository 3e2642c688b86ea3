// POST and GET /api/tui/sessions on a real server, and what a poisoned lock
// does to each operation.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/temp_dir.hpp"
#include "terminals/real_time_context.hpp"
#include "support/wait.hpp"
#include "terminals/shell/output.hpp"
#include "terminals/route_errors.hpp"
#include "terminals/routes.hpp"
#include "terminals/shell/spawn.hpp"

namespace ombrel::terminals {
namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

std::shared_ptr<TerminalService> service_over(const ft::FakeTovrin& platform, const std::filesystem::path& tabs) {
  auto env = platform.env();
  env["OMBREL_TOVRIN_EXECUTABLE"] = platform.home().tovrin.string();
  TerminalSettings settings;
  settings.tabs_path = tabs;
  settings.layout = std::make_shared<const tovrin::Layout>(ombrel::test::layout_of(env));
  settings.disk.program = (platform.home().install / "host-bin" / "df").string();
  return std::make_shared<TerminalService>(real_time_context(), std::move(settings));
}

// Stops every child and waits for the reader threads, which hold the
// service until they have saved the tab file and reaped their child.
void stop_all(const std::shared_ptr<TerminalService>& service) {
  auto sessions = service->registry().tabs.with([](auto& tabs) { return tabs; });
  if (sessions) {
    for (auto& [id, session] : *sessions) {
      std::lock_guard lock(session->child_mutex);
      session->child.kill();
    }
  }
  sessions.reset();
  ombrel::test::wait_until([&] { return service.use_count() == 1; });
}

class TuiSessionRoutes : public ::testing::Test {
 protected:
  TuiSessionRoutes() : service_(service_over(platform_, data_.path() / "terminal-tabs.json")) {
    http::Router router;
    register_routes(router, service_);
    server_ = std::make_unique<http::Server>(runtime_, ombrel::core::real_clock(), std::move(router));
    if (!server_->listen("127.0.0.1", 0)) throw std::runtime_error("cannot listen");
    server_->start();
    runtime_.start();
    client_ = std::make_unique<ombrel::test::HttpClient>("127.0.0.1", server_->port(), std::chrono::seconds(60));
  }
  ~TuiSessionRoutes() override {
    client_.reset();
    server_->shutdown();
    server_->wait();
    runtime_.stop();
    runtime_.join();
    // The routes hold the service too.
    server_.reset();
    stop_all(service_);
  }

  ombrel::test::HttpResponse post(const std::string& body) {
    return client_->request("POST", "/api/tui/sessions", {{"content-type", "application/json"}}, body);
  }

  ft::FakeTovrin platform_;
  ombrel::test::TempDir data_;
  std::shared_ptr<TerminalService> service_;
  core::Runtime runtime_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<ombrel::test::HttpClient> client_;
};

TEST_F(TuiSessionRoutes, CreateReusesAndListsUserSessions) {
  auto empty = client_->get("/api/tui/sessions");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");

  auto created = post(R"({"profile":" kivo ","tovrinSessionId":null,"cols":50,"unknown":1})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto ordered = nlohmann::ordered_json::parse(created.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "profile", "tovrinSessionId", "startedAt", "status"}));
  EXPECT_EQ(ordered["profile"], "kivo");
  EXPECT_TRUE(ordered["tovrinSessionId"].is_null());
  EXPECT_EQ(ordered["status"], "running");
  EXPECT_TRUE(ordered["startedAt"].get<std::string>().ends_with("Z"));

  auto again = post(R"({"profile":"kivo"})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(Json::parse(again.body)["id"], ordered["id"]);

  // An exited session stays listed; a mirror never is.
  auto exited = post(R"({"profile":"kivo","tovrinSessionId":"exit0"})");
  ASSERT_EQ(exited.status, 200);
  TerminalSpawnRequest mirror;
  mirror.profile = "kivo";
  mirror.kind = TerminalTabKind::kAgentMirror;
  ASSERT_TRUE(ombrel::test::run_sync(spawn_terminal_session(service_, mirror)));
  const std::string exited_id = Json::parse(exited.body)["id"];
  ombrel::test::wait_or_throw(
      [&] {
        for (const auto& s : Json::parse(client_->get("/api/tui/sessions").body)) {
          if (s["id"] == exited_id && s["status"] == "exited") return true;
        }
        return false;
      },
      "the exited session's status");
  auto listed = Json::parse(client_->get("/api/tui/sessions").body);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_LT(listed[0]["id"].get<std::string>(), listed[1]["id"].get<std::string>());
}

TEST_F(TuiSessionRoutes, RefusalsAreAnsweredWithTheirStatus) {
  struct Case {
    std::string body;
    int status;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {R"({"profile":" "})", 400, R"({"error":"TUI profile is required"})"},
      {R"({"profile":"kivo","tovrinSessionId":""})", 400, R"({"error":"TUI session id is required"})"},
      {R"({"profile":"../x"})", 400, "may only contain letters, numbers, underscores, and dashes"},
      {R"({"profile":"kivo","cols":70000})", 422, "Failed to deserialize the JSON body"},
      {R"({"cols":80})", 422, "profile"},
      {R"({"profile":"kivo","profile":"kivo"})", 422, "duplicate field"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.body << " " << r.body;
  }
  EXPECT_EQ(ft::read_calls(platform_.home(), "tui", "call").size(), 0u);
}

void poison(auto& guarded) {
  EXPECT_THROW(guarded.run([](auto&) { throw std::runtime_error("a holder failed"); }), std::runtime_error);
}

TEST(TerminalPoisonedLocks, TheTabMapFailsEveryOperationThatNeedsIt) {
  ft::FakeTovrin platform;
  ombrel::test::TempDir data;
  auto service = service_over(platform, data.path() / "terminal-tabs.json");
  poison(service->registry().tabs);
  const std::string message = "terminal tab registry is poisoned";
  TerminalSpawnRequest request;
  request.profile = "kivo";
  auto spawned = ombrel::test::run_sync(spawn_terminal_session(service, request));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(ombrel::terminals::kTerminalsErrors.status(spawned.error().code), 500);
  EXPECT_EQ(spawned.error().message, message);
  EXPECT_EQ(list_terminal_sessions(service->registry()).error().message, message);
  EXPECT_EQ(count_open_terminals(service->registry(), service->tabs_path(), service->clock()).error().message, message);
  EXPECT_EQ(persist_terminal_tabs(service->registry(), service->tabs_path(), service->clock()).error().message, message);
  EXPECT_FALSE(std::filesystem::exists(service->tabs_path()));
}

TEST(TerminalPoisonedLocks, TheReservationSetFailsTheSpawn) {
  ft::FakeTovrin platform;
  ombrel::test::TempDir data;
  auto service = service_over(platform, data.path() / "terminal-tabs.json");
  poison(service->registry().reservations);
  TerminalSpawnRequest request;
  request.profile = "kivo";
  auto spawned = ombrel::test::run_sync(spawn_terminal_session(service, request));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(ombrel::terminals::kTerminalsErrors.status(spawned.error().code), 500);
  EXPECT_EQ(spawned.error().message, "TUI session reservation registry is poisoned");
}

TEST(TerminalPoisonedLocks, APoisonedSessionIsPassedOverAndKeptAsStored) {
  ombrel::test::TempDir data;
  TerminalSettings settings;
  settings.tabs_path = data.path() / "terminal-tabs.json";
  auto service = std::make_shared<TerminalService>(real_time_context(), std::move(settings));
  TerminalSessionState state;
  state.meta.id = "tab_a";
  state.meta.agent_id = "kivo";
  state.meta.scrollback = "kept";
  state.status = "running";
  auto session = std::make_shared<TerminalSession>(state);
  session->output = make_terminal_output();
  ASSERT_TRUE(register_terminal_session(service->registry(), session));
  ASSERT_TRUE(persist_terminal_tabs(service->registry(), service->tabs_path(), service->clock()));
  poison(session->state);

  EXPECT_EQ(*find_running_terminal_session(service->registry(), "kivo", std::nullopt, TerminalTabKind::kUser), nullptr);
  EXPECT_TRUE(list_terminal_sessions(service->registry())->empty());
  EXPECT_EQ(terminal_session_id(*session), "");
  EXPECT_FALSE(is_agent_mirror_session(*session));
  // Its stored copy survives as a restored tab.
  ASSERT_TRUE(persist_terminal_tabs(service->registry(), service->tabs_path(), service->clock()));
  auto stored = load_terminal_tabs_file(service->tabs_path(), service->clock());
  ASSERT_EQ(stored.tabs.size(), 1u);
  EXPECT_EQ(stored.tabs[0].scrollback, "kept");
  // Output is still published, with an empty id.
  auto receiver = session->output->subscribe();
  record_terminal_output(*session, *session->output, "x\n", service->clock());
  auto next = receiver.try_receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<TerminalOutputEvent>(*next).id, "");
  // The selection's lock poisoned reads as no selection.
  poison(service->registry().selected);
  EXPECT_EQ(selected_tab_id_snapshot(service->registry()), std::nullopt);
}

}  // namespace
}  // namespace ombrel::terminals
