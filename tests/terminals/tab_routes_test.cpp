// The tab, session-control and typing-switch routes on a real server over
// real terminals: closing stops the whole terminal, one matrix of routes by
// kind of tab, the agent guard, the event streams and the opt-in.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/text/encoding.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/temp_dir.hpp"
#include "terminals/real_time_context.hpp"
#include "support/wait.hpp"
#include "terminals/control.hpp"
#include "terminals/route_errors.hpp"
#include "terminals/routes.hpp"

namespace ombrel::terminals {
namespace {

namespace ft = ombrel::test::fake_tovrin;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Headers = ombrel::test::HeaderList;

// A process that is gone, or a zombie waiting for whoever inherited it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

TerminalTabMeta stored_tab(std::string id, std::string agent, std::string scrollback) {
  TerminalTabMeta meta;
  meta.id = std::move(id);
  meta.agent_id = std::move(agent);
  meta.cwd = "/home/u/proj/";
  meta.scrollback = std::move(scrollback);
  meta.updated_at = *core::parse_rfc3339("2026-01-02T03:04:05Z");
  return meta;
}

class TerminalTabRoutes : public ::testing::Test {
 protected:
  TerminalTabRoutes() {
    auto env = platform_.env();
    env["OMBREL_TOVRIN_EXECUTABLE"] = platform_.home().tovrin.string();
    TerminalSettings settings;
    settings.tabs_path = data_.path() / "terminal-tabs.json";
    settings.layout = std::make_shared<const tovrin::Layout>(ombrel::test::layout_of(env));
    settings.disk.program = (platform_.home().install / "host-bin" / "df").string();
    settings.input_deadline = std::chrono::seconds(2);
    service_ = std::make_shared<TerminalService>(real_time_context(), std::move(settings));
    http::Router router;
    register_routes(router, service_);
    // The caller as the authentication layer would attach it, from two test
    // headers; "x-anonymous" leaves it out.
    router.route_layer([](http::Request& request, http::Next next) -> boost::asio::awaitable<http::Reply> {
      if (!request.headers.get("x-anonymous")) {
        records::AuthSession session;
        session.email = std::string(request.headers.get("x-email").value_or("op@example.com"));
        session.sub = std::string(request.headers.get("x-sub").value_or("operator"));
        request.insert_extension(session);
      }
      co_return co_await next(request);
    });
    server_ = std::make_unique<http::Server>(runtime_, ombrel::core::real_clock(), std::move(router));
    if (!server_->listen("127.0.0.1", 0)) throw std::runtime_error("cannot listen");
    server_->start();
    runtime_.start();
    client_ = client();
  }
  ~TerminalTabRoutes() override {
    auto sessions = service_->registry().tabs.with([](auto& tabs) { return std::exchange(tabs, {}); });
    for (auto& [id, session] : sessions.value_or(std::map<std::string, TerminalSessionPtr>{})) {
      terminate_terminal_session(*session, service_->clock());
    }
    sessions.reset();
    client_.reset();
    server_->shutdown();
    server_->wait();
    runtime_.stop();
    runtime_.join();
    // The routes hold the service too: only the reader threads are left.
    server_.reset();
    ombrel::test::wait_until([&] { return service_.use_count() == 1; });
  }

  std::unique_ptr<ombrel::test::HttpClient> client() {
    return std::make_unique<ombrel::test::HttpClient>("127.0.0.1", server_->port(), std::chrono::seconds(60));
  }
  ombrel::test::HttpResponse call(std::string_view method, const std::string& target, const std::string& body = "",
                                  Headers headers = {}) {
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    return client_->request(method, target, headers, body);
  }
  std::string open_tab(const std::string& body) {
    auto r = call("POST", "/api/tui/tabs", body);
    if (r.status != 200) throw std::runtime_error("open failed: " + r.body);
    return Json::parse(r.body)["id"];
  }
  void opt_in(bool on) {
    auto r = call("POST", "/api/tui/interactive", on ? R"({"enabled":true})" : R"({"enabled":false})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  TerminalSessionPtr live(const std::string& id) { return *find_terminal_session(service_->registry(), id); }
  TerminalTabsFile stored() { return load_terminal_tabs_file(service_->tabs_path(), service_->clock()); }
  // As a save of the service would, so that a reader's last save cannot
  // land in between.
  void store(const std::vector<TerminalTabMeta>& tabs, std::optional<std::string> selected = std::nullopt) {
    std::lock_guard lock(service_->registry().persist_mutex);
    ASSERT_TRUE(write_terminal_tabs_file(service_->tabs_path(), tabs, selected, std::nullopt, service_->clock()));
  }
  // Reads the stream's output events until their decoded text holds `needle`.
  static std::string read_output_until(ombrel::test::HttpClient& stream, const std::string& needle,
                                       std::vector<std::string>* blocks = nullptr) {
    std::string text;
    while (text.find(needle) == std::string::npos) {
      auto block = stream.read_sse_block();
      if (!block) throw std::runtime_error("stream ended before " + needle + " in " + text);
      if (blocks) blocks->push_back(*block);
      for (const auto& event : ombrel::test::parse_sse_events(*block)) {
        if (event.name != "output") continue;
        Json data = Json::parse(event.data);
        const Json& b64 = data.contains("dataB64") ? data["dataB64"] : data["data_b64"];
        text += *core::base64_decode(b64.get<std::string>());
      }
    }
    return text;
  }

  ft::FakeTovrin platform_;
  ombrel::test::TempDir data_;
  std::shared_ptr<TerminalService> service_;
  core::Runtime runtime_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<ombrel::test::HttpClient> client_;
};

TEST_F(TerminalTabRoutes, CloseStopsTheWholeTerminalAndForgetsTheTab) {
  const std::string id = open_tab(R"({"agentId":"kivo","tovrinSessionId":"stubborn"})");
  ASSERT_EQ(call("POST", "/api/tui/tabs/" + id + "/select", "{}").status, 204);
  auto role_pid = [&](const std::string& role) {
    auto event = ft::wait_for_call(
        platform_.home(),
        [&](const Json& c) { return c.value("kind", "") == "event" && c["details"].value("role", "") == role; },
        std::chrono::seconds(60));
    if (!event) throw std::runtime_error("no " + role);
    return (*event)["pid"].get<pid_t>();
  };
  const pid_t helper = role_pid("helper");
  const pid_t grandchild = role_pid("grandchild");
  pid_t child = -1;
  {
    auto session = live(id);
    std::lock_guard lock(session->child_mutex);
    child = session->child.pid();
  }
  // The grandchild holds the terminal's foreground; all three ignore SIGTERM.
  ombrel::test::wait_or_throw([&] { return live(id)->master.with([](ombrel::core::UniqueFd& fd) { return ::tcgetpgrp(fd.get()); }) == grandchild; },
                              "the grandchild in the foreground");

  auto closed = call("DELETE", "/api/tui/tabs/" + id);
  EXPECT_EQ(closed.status, 204) << closed.body;
  EXPECT_TRUE(process_gone(child));
  EXPECT_TRUE(ombrel::test::wait_until([&] { return process_gone(helper) && process_gone(grandchild); }));
  EXPECT_EQ(live(id), nullptr);
  EXPECT_TRUE(stored().tabs.empty());
  EXPECT_EQ(stored().selected_tab_id, std::nullopt);
  EXPECT_TRUE(Json::parse(call("GET", "/api/tui/tabs").body)["selectedTabId"].is_null());

  // A tab only in the file: forgotten, selection included; nothing signalled.
  store({stored_tab("tab_saved", "kivo", "old")}, "tab_saved");
  ASSERT_EQ(call("POST", "/api/tui/tabs/tab_saved/select", "{}").status, 204);
  EXPECT_EQ(call("DELETE", "/api/tui/tabs/tab_saved").status, 204);
  EXPECT_TRUE(stored().tabs.empty());
  EXPECT_TRUE(Json::parse(call("GET", "/api/tui/tabs").body)["selectedTabId"].is_null());

  auto unknown = call("DELETE", "/api/tui/sessions/tab_nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Terminal tab not found"})");
}

TEST_F(TerminalTabRoutes, TypingIntoAChildThatDoesNotReadGivesUp) {
  const std::string id = open_tab(R"({"agentId":"kivo","tovrinSessionId":"stubborn"})");
  opt_in(true);
  // Whole lines, which the terminal keeps until they are read; the kernel
  // holds several hundred KiB of them before a write has to wait.
  std::string lines;
  while (lines.size() < kMaxTerminalInputBytes) lines += "a\n";
  const std::string full = Json{{"data", lines}}.dump();
  ombrel::test::HttpResponse r;
  for (int sent = 0; sent < 16 && r.status != 500; ++sent) {
    r = call("POST", "/api/tui/tabs/" + id + "/input", full);
    ASSERT_TRUE(r.status == 204 || r.status == 500) << r.status << " " << r.body;
  }
  EXPECT_EQ(r.body, R"({"error":"failed to write terminal input: timed out after 2 seconds"})");
  // The writer is free again, and the terminal still closes.
  EXPECT_EQ(call("POST", "/api/tui/tabs/" + id + "/input", full).status, 500);
  EXPECT_EQ(call("DELETE", "/api/tui/tabs/" + id).status, 204);
}

TEST_F(TerminalTabRoutes, AnIdThatOnlyItsTrimmedFormNamesClosesNothing) {
  const std::string id = open_tab(R"({"agentId":"kivo"})");
  auto r = call("DELETE", "/api/tui/sessions/%20" + id);
  EXPECT_EQ(r.status, 404) << r.body;
  ASSERT_NE(live(id), nullptr);
  EXPECT_EQ(live(id)->state.with([](auto& st) { return st.status; }), "running");
  EXPECT_EQ(stored().tabs.size(), 1u);
}

TEST_F(TerminalTabRoutes, EveryRouteByKindOfTab) {
  store({stored_tab("tab_restored", "kivo", "saved \xe2\x9c\x93")});
  const std::string user = open_tab(R"({"agentId":"kivo"})");
  const std::string mirror = open_tab(R"({"agentId":"kivo","kind":" Agent_MIRROR "})");
  const std::string restored = "tab_restored";
  const std::string unknown = "tab_unknown";

  auto listed = nlohmann::ordered_json::parse(call("GET", "/api/tui/tabs").body);
  std::vector<std::string> keys;
  for (auto& [k, v] : listed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tabs", "selectedTabId", "maxTabs", "interactiveInputEnabled"}));
  EXPECT_EQ(listed["maxTabs"], 6);
  EXPECT_EQ(listed["interactiveInputEnabled"], false);
  ASSERT_EQ(listed["tabs"].size(), 3u);
  EXPECT_EQ(listed["tabs"][0]["id"], std::min(user, mirror));
  EXPECT_EQ(listed["tabs"][1]["id"], std::max(user, mirror));
  const auto& saved = listed["tabs"][2];
  EXPECT_EQ(saved.dump(),
            R"({"id":"tab_restored","kind":"user","agentId":"kivo","tovrinSessionId":null,"cwdLabel":"proj",)"
            R"("status":"restored","readOnly":false,"restored":true,"scrollbackBytes":9,)"
            R"("updatedAt":"2026-01-02T03:04:05Z"})");
  const auto& mirror_tab = listed["tabs"][listed["tabs"][0]["id"] == mirror ? 0 : 1];
  EXPECT_EQ(mirror_tab["kind"], "agent-mirror");
  EXPECT_EQ(mirror_tab["readOnly"], true);

  const std::string not_found = R"({"error":"Terminal tab not found"})";
  const std::string read_only =
      R"({"error":"Agent mirror tabs are read-only; open a user terminal tab to send input"})";
  const std::string no_opt_in =
      R"({"error":"Interactive terminal input requires the authenticated opt-in to be enabled"})";
  struct Case {
    std::string method, suffix, body;
    std::string id;
    int status;
    std::string reply;  // the whole body, when it matters
  };
  const std::vector<Case> before_opt_in = {
      {"POST", "/select", "{}", user, 204, ""},
      {"POST", "/select", "{}", mirror, 403, R"({"error":"Agent mirror tabs are not part of the persisted tab selection"})"},
      {"POST", "/select", "{}", restored, 204, ""},
      {"POST", "/select", "{}", unknown, 404, not_found},
      {"POST", "/select", "{}", "%20%20", 400, R"({"error":"terminal tab id is required"})"},
      {"POST", "/input", R"({"data":"x"})", user, 403, no_opt_in},
      {"POST", "/input", R"({"data":"x"})", mirror, 403, read_only},
      {"POST", "/input", R"({"data":"x"})", restored, 404, not_found},
      {"POST", "/input", R"({"data":"x"})", unknown, 404, not_found},
      {"POST", "/resize", R"({"cols":10,"rows":500})", user, 204, ""},
      {"POST", "/resize", R"({"cols":10,"rows":500})", mirror, 204, ""},
      {"POST", "/resize", R"({"cols":10,"rows":500})", restored, 404, not_found},
      {"POST", "/resize", R"({"cols":70000,"rows":5})", user, 422, ""},
      {"GET", "/scrollback", "", restored, 200, R"({"tabId":"tab_restored","dataB64":"c2F2ZWQg4pyT"})"},
      {"GET", "/scrollback", "", unknown, 404, not_found},
      {"GET", "/events", "", restored, 404, not_found},
      {"GET", "/events", "", unknown, 404, not_found},
  };
  for (const auto& c : before_opt_in) {
    auto r = call(c.method, "/api/tui/tabs/" + c.id + c.suffix, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.id << c.suffix << " " << r.body;
    if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply) << c.id << c.suffix;
  }
  EXPECT_EQ(Json::parse(call("GET", "/api/tui/tabs").body)["selectedTabId"], restored);
  EXPECT_EQ(stored().selected_tab_id, std::optional<std::string>(restored));
  auto state = live(user)->state.with([](auto& st) { return st; });
  EXPECT_EQ(state->cols, 10);
  EXPECT_EQ(state->rows, 500);

  opt_in(true);
  EXPECT_EQ(call("POST", "/api/tui/tabs/" + user + "/input", R"({"data":"ls\r"})").status, 204);
  EXPECT_EQ(call("POST", "/api/tui/tabs/" + mirror + "/input", R"({"data":"x"})").body, read_only);
  EXPECT_EQ(call("POST", "/api/tui/sessions/" + user + "/input", R"({"data":""})").status, 204);
  const std::string big = Json{{"data", std::string(kMaxTerminalInputBytes + 1, 'a')}}.dump();
  EXPECT_EQ(call("POST", "/api/tui/tabs/" + user + "/input", big).body,
            R"x({"error":"terminal input is too large (max 262144 bytes)"})x");
  ombrel::test::wait_or_throw(
      [&] {
        auto r = Json::parse(call("GET", "/api/tui/tabs/" + user + "/scrollback").body);
        return core::base64_decode(r["dataB64"].get<std::string>())->find("echo:ls") != std::string::npos;
      },
      "the typed line's echo in the scrollback");
  EXPECT_EQ(call("GET", "/api/tui/tabs/" + mirror + "/scrollback").body,
            R"({"tabId":")" + mirror + R"(","dataB64":""})");
  for (const auto& id : {user, mirror}) {
    auto stream = client();
    EXPECT_EQ(stream->open_stream("GET", "/api/tui/tabs/" + id + "/events").status, 200);
  }

  for (const auto& id : {user, mirror, restored}) EXPECT_EQ(call("DELETE", "/api/tui/tabs/" + id).status, 204) << id;
  EXPECT_EQ(call("DELETE", "/api/tui/tabs/" + unknown).status, 404);
  EXPECT_EQ(call("GET", "/api/tui/tabs").body,
            R"({"tabs":[],"selectedTabId":null,"maxTabs":6,"interactiveInputEnabled":true})");
}

TEST_F(TerminalTabRoutes, TheAgentGuard) {
  const std::string id = open_tab(R"({"agentId":"kivo"})");
  const std::string other = R"({"error":"Terminal tab belongs to agent kivo, not other"})";
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  const std::string tab = "/api/tui/tabs/" + id;
  const std::vector<Case> cases = {
      {"GET", tab + "/scrollback?agentId=%20other%20", "", 409, other},
      {"GET", tab + "/scrollback?agent_id=other", "", 409, other},
      {"GET", tab + "/scrollback?agentId=+", "", 200, ""},
      {"GET", tab + "/scrollback?agentId=kivo&unrelated=1", "", 200, ""},
      {"GET", tab + "/scrollback?agentId=kivo&agent_id=kivo", "", 400, ""},
      {"GET", tab + "/scrollback?agentId=kivo&agentId=kivo", "", 400, ""},
      {"GET", tab + "/events?agentId=other", "", 409, other},
      {"DELETE", tab + "?agentId=other", "", 409, other},
      {"GET", "/api/tui/tabs/tab_unknown/scrollback?agentId=other", "", 404, ""},
      {"POST", tab + "/select", R"({"agentId":"other"})", 409, other},
      {"POST", tab + "/resize", R"({"cols":80,"rows":24,"agentId":"other"})", 409, other},
      {"POST", tab + "/input", R"({"data":"x","agentId":"other"})", 409, other},
      {"POST", tab + "/resize", R"({"cols":80,"rows":24,"agentId":"  "})", 204, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << " " << r.body;
    if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply) << c.target;
  }
  EXPECT_NE(live(id), nullptr);
}

TEST_F(TerminalTabRoutes, StreamsCarryTheEchoInBothFormsAndEndAfterTheClose) {
  const std::string id = open_tab(R"({"agentId":"kivo"})");
  opt_in(true);
  ombrel::test::wait_or_throw([&] { return live(id)->state.with([](auto& st) { return st.meta.scrollback; }) == "ready\r\n"; },
                              "the child's first line");
  auto session_stream = client();
  auto tab_stream = client();
  auto head = session_stream->open_stream("GET", "/api/tui/sessions/" + id + "/events");
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-cache");
  ASSERT_EQ(tab_stream->open_stream("GET", "/api/tui/tabs/" + id + "/events").status, 200);
  ASSERT_EQ(call("POST", "/api/tui/tabs/" + id + "/input", R"({"data":"ping\r"})").status, 204);

  std::vector<std::string> session_blocks;
  std::vector<std::string> tab_blocks;
  read_output_until(*session_stream, "echo:ping", &session_blocks);
  read_output_until(*tab_stream, "echo:ping", &tab_blocks);
  // Nothing from before the subscription: the "ready" line came first.
  for (const auto& block : session_blocks) EXPECT_EQ(block.find("cmVhZHk"), std::string::npos) << block;
  const std::string session_pattern = "event: output\ndata: \\{\"session_id\":\"" + id +
                                      "\",\"event\":\"output\",\"data\":\"\",\"data_b64\":\"[A-Za-z0-9+/=]+\","
                                      "\"timestamp\":\"[0-9T:.Z-]+\"\\}\n\n";
  const std::string tab_pattern = "event: output\ndata: \\{\"tabId\":\"" + id +
                                  "\",\"event\":\"output\",\"data\":\"\",\"dataB64\":\"[A-Za-z0-9+/=]+\","
                                  "\"timestamp\":\"[0-9T:.Z-]+\"\\}\n\n";
  EXPECT_TRUE(std::regex_match(session_blocks.front(), std::regex(session_pattern))) << session_blocks.front();
  EXPECT_TRUE(std::regex_match(tab_blocks.front(), std::regex(tab_pattern))) << tab_blocks.front();

  ASSERT_EQ(call("DELETE", "/api/tui/sessions/" + id).status, 204);
  for (auto* stream : {session_stream.get(), tab_stream.get()}) {
    bool ended = ombrel::test::wait_until([&] { return !stream->read_sse_block(); });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(stream->stream_ended_cleanly());
  }
  EXPECT_EQ(call("GET", "/api/tui/sessions/" + id + "/events").body, R"({"error":"TUI session not found"})");
}

TEST(TerminalActorKey, EmailFirstThenSubjectTrimmedAndAsciiLowerCased) {
  struct Case {
    std::string email, sub;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {" Op@Example.COM\t", "s", "op@example.com"},
      {"\xe2\x80\x83Op@Example.com\xc2\xa0", "", "op@example.com"},  // Unicode white space
      {"\xc3\x89lan@x", "", "\xc3\x89lan@x"},                        // only ASCII letters change
      {"  ", " Sub-1 ", "sub-1"},
      {"", "", std::nullopt},
      {" ", "\xe2\x80\x83", std::nullopt},
  };
  for (const auto& c : cases) {
    records::AuthSession session;
    session.email = c.email;
    session.sub = c.sub;
    auto key = terminal_actor_key(session);
    if (c.key) {
      EXPECT_EQ(key.value_or("<none>"), *c.key) << c.email;
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(ombrel::terminals::kTerminalsErrors.status(key.error().code), 401);
      EXPECT_EQ(key.error().message, "terminal commands require an authenticated actor");
    }
  }
}

TEST_F(TerminalTabRoutes, TheOptInIsPerOperatorAndGuardsInput) {
  const Headers same{{"x-email", "  OP@example.com "}};
  const Headers another{{"x-email", "other@example.com"}};
  const Headers subject_only{{"x-email", " "}, {"x-sub", "Robot"}};
  const Headers nobody{{"x-email", ""}, {"x-sub", " "}};
  EXPECT_EQ(call("GET", "/api/tui/interactive").body, R"({"enabled":false})");
  EXPECT_EQ(call("POST", "/api/tui/interactive", R"({"enabled":true})").body, R"({"enabled":true})");
  EXPECT_EQ(call("GET", "/api/tui/interactive", "", same).body, R"({"enabled":true})");
  EXPECT_EQ(call("GET", "/api/tui/interactive", "", another).body, R"({"enabled":false})");
  EXPECT_EQ(call("POST", "/api/tui/interactive", R"({"enabled":true})", subject_only).body, R"({"enabled":true})");
  EXPECT_EQ(call("GET", "/api/tui/interactive", "", {{"x-email", ""}, {"x-sub", "robot"}}).body, R"({"enabled":true})");
  EXPECT_EQ(call("GET", "/api/tui/interactive", "", nobody).body, R"({"enabled":false})");
  auto refused = call("POST", "/api/tui/interactive", R"({"enabled":true})", nobody);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"terminal commands require an authenticated actor"})");
  EXPECT_EQ(call("POST", "/api/tui/interactive", "{}").status, 422);
  EXPECT_EQ(call("GET", "/api/tui/interactive").body, R"({"enabled":true})");
  EXPECT_EQ(call("GET", "/api/tui/interactive", "", {{"x-anonymous", "1"}}).status, 500);

  const std::string id = open_tab(R"({"agentId":"kivo"})");
  EXPECT_EQ(call("POST", "/api/tui/tabs/" + id + "/input", R"({"data":"a"})", same).status, 204);
  EXPECT_EQ(call("POST", "/api/tui/tabs/" + id + "/input", R"({"data":"a"})", another).status, 403);
  EXPECT_EQ(call("POST", "/api/tui/interactive", R"({"enabled":false})", same).body, R"({"enabled":false})");
  EXPECT_EQ(call("POST", "/api/tui/tabs/" + id + "/input", R"({"data":"a"})").status, 403);
  EXPECT_EQ(Json::parse(call("GET", "/api/tui/tabs").body)["interactiveInputEnabled"], false);
}

}  // namespace
}  // namespace ombrel::terminals

namespace ombrel::terminals {
namespace {

void poison_lock(auto& guarded) {
  EXPECT_THROW(guarded.run([](auto&) { throw std::runtime_error("a holder failed"); }), std::runtime_error);
}

TEST_F(TerminalTabRoutes, PoisonedLocksAnswerWithTheirNames) {
  store({stored_tab("tab_saved", "kivo", "")});
  poison_lock(service_->opt_in().flags);
  EXPECT_EQ(call("GET", "/api/tui/interactive").body, R"({"enabled":false})");
  auto set = call("POST", "/api/tui/interactive", R"({"enabled":true})");
  EXPECT_EQ(set.status, 500);
  EXPECT_EQ(set.body, R"({"error":"terminal opt-in registry is poisoned"})");
  EXPECT_EQ(Json::parse(call("GET", "/api/tui/tabs").body)["interactiveInputEnabled"], false);

  poison_lock(service_->registry().selected);
  EXPECT_EQ(call("POST", "/api/tui/tabs/tab_saved/select", "{}").body,
            R"({"error":"terminal tab selection is poisoned"})");
  // Closing still works; the selection it cannot clear stays as it was.
  EXPECT_EQ(call("DELETE", "/api/tui/tabs/tab_saved").status, 204);

  poison_lock(service_->registry().tabs);
  const std::string registry = R"({"error":"terminal tab registry is poisoned"})";
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/tui/tabs"},
           {"DELETE", "/api/tui/tabs/tab_x"},
           {"GET", "/api/tui/tabs/tab_x/scrollback"},
           {"GET", "/api/tui/tabs/tab_x/events"},
           {"GET", "/api/tui/sessions/tab_x/events"},
           {"DELETE", "/api/tui/sessions/tab_x"}}) {
    auto r = call(method, target);
    EXPECT_EQ(r.status, 500) << method << " " << target;
    EXPECT_EQ(r.body, registry) << method << " " << target;
  }
}

}  // namespace
}  // namespace ombrel::terminals

namespace ombrel::terminals {
namespace {

// The terminal's own two locks, poisoned: resizing and input name the lock,
// and the tab can still be closed (the foreground group is then not asked).
TEST_F(TerminalTabRoutes, PoisonedPtyAndWriterLocksAnswerWithTheirNames) {
  opt_in(true);
  const std::string id = open_tab(R"({"agentId":"kivo"})");
  poison_lock(live(id)->master);
  poison_lock(live(id)->writer);
  for (const auto& session_path : {"/api/tui/tabs/" + id, "/api/tui/sessions/" + id}) {
    auto resized = call("POST", session_path + "/resize", R"({"cols":80,"rows":24})");
    EXPECT_EQ(resized.status, 500) << session_path;
    EXPECT_EQ(resized.body, R"({"error":"Terminal tab PTY is poisoned"})") << session_path;
    auto written = call("POST", session_path + "/input", R"({"data":"a"})");
    EXPECT_EQ(written.status, 500) << session_path;
    EXPECT_EQ(written.body, R"({"error":"Terminal tab writer is poisoned"})") << session_path;
  }
  auto session = live(id);
  EXPECT_EQ(call("DELETE", "/api/tui/tabs/" + id).status, 204);
  EXPECT_EQ(session->state.with([](TerminalSessionState& st) { return st.status; }), std::string(kStatusExited));
}

}  // namespace
}  // namespace ombrel::terminals
