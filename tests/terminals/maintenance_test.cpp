// The upkeep without requests (the idle sweep, the task's schedule, the
// shut-down step) and the event stream's lag and end.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "terminals/control.hpp"
#include "terminals/events.hpp"
#include "terminals/maintenance.hpp"
#include "terminals/shell/output.hpp"
#include "terminals/shell/spawn.hpp"

namespace ombrel::terminals {
namespace {

namespace ft = ombrel::test::fake_tovrin;
using namespace std::chrono_literals;

core::DateTime wall_of(const core::Clock& clock, std::chrono::nanoseconds ago) {
  return core::DateTime::from_time_point(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()) - ago);
}

std::vector<std::string> stored_ids(const std::filesystem::path& path) {
  std::vector<std::string> ids;
  for (const auto& tab : load_terminal_tabs_file(path, core::ManualClock()).tabs) ids.push_back(tab.id);
  return ids;
}

class TerminalMaintenance : public ::testing::Test {
 protected:
  TerminalMaintenance() {
    TerminalSettings settings;
    settings.tabs_path = data_.path() / "terminal-tabs.json";
    service_ = std::make_shared<TerminalService>(context_, std::move(settings));
  }

  // A registered user tab without a process, last active `ago` before now.
  TerminalSessionPtr add(const std::string& id, std::chrono::nanoseconds ago) {
    TerminalSessionState state;
    state.meta.id = id;
    state.meta.agent_id = "kivo";
    state.status = std::string(kStatusRunning);
    state.last_activity_at = wall_of(clock_, ago);
    auto session = std::make_shared<TerminalSession>(state);
    session->output = make_terminal_output();
    EXPECT_TRUE(register_terminal_session(service_->registry(), session));
    return session;
  }
  std::vector<std::string> live_ids() {
    std::vector<std::string> ids;
    for (const auto& st : *list_terminal_sessions(service_->registry())) ids.push_back(st.meta.id);
    return ids;
  }

  ombrel::test::TestServiceContext context_;
  core::ManualClock& clock_ = context_.clock();
  ombrel::test::TempDir data_;
  std::shared_ptr<TerminalService> service_;
};

TEST_F(TerminalMaintenance, IdleTerminalsCloseAtTheLimitAndOutputCountsAsActivity) {
  add("tab_a_kept", 1799900ms);
  add("tab_b_idle", 1800s);
  add("tab_c_long_idle", 7200s);
  auto talked = add("tab_d_talked", 3600s);
  record_terminal_output(*talked, *talked->output, "still here\n", clock_);
  ASSERT_TRUE(persist_terminal_tabs(service_->registry(), service_->tabs_path(), clock_));

  EXPECT_EQ(run_terminal_maintenance_pass(*service_), 2u);
  const std::vector<std::string> left{"tab_a_kept", "tab_d_talked"};
  EXPECT_EQ(live_ids(), left);
  EXPECT_EQ(stored_ids(service_->tabs_path()), left);
  // The kept one reaches the limit a tenth of a second later.
  clock_.advance(100ms);
  EXPECT_EQ(run_terminal_maintenance_pass(*service_), 1u);
  EXPECT_EQ(live_ids(), std::vector<std::string>{"tab_d_talked"});
}

TEST(TerminalMaintenanceTask, SavesAtOnceThenOnItsGrid) {
  // The clock goes before the runtime: it destroys the parked task.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  ombrel::test::TestServiceContext context;
  core::ManualClock& clock = context.clock();
  ombrel::test::TempDir data;
  TerminalSettings settings;
  settings.tabs_path = data.path() / "terminal-tabs.json";
  auto service = std::make_shared<TerminalService>(context, std::move(settings));
  TerminalSessionState state;
  state.meta.id = "tab_live";
  state.meta.agent_id = "kivo";
  state.last_activity_at = wall_of(clock, 0s);
  ASSERT_TRUE(register_terminal_session(service->registry(), std::make_shared<TerminalSession>(state)));

  boost::asio::co_spawn(io, terminal_tab_maintenance_task(service), boost::asio::detached);
  std::thread runner([&] { io.run(); });
  const auto path = service->tabs_path();
  auto passed = [&] { return std::filesystem::exists(path) && clock.sleeper_count() == 1; };
  EXPECT_TRUE(ombrel::test::wait_until(passed)) << "the first pass runs at once";
  EXPECT_EQ(stored_ids(path), std::vector<std::string>{"tab_live"});
  std::filesystem::remove(path);
  clock.advance(4900ms);
  EXPECT_EQ(clock.sleeper_count(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Past two ticks at once: both run, and the next one stays on the grid.
  clock.advance(5100ms);
  EXPECT_TRUE(ombrel::test::wait_until([&] { return passed() && clock.next_deadline() - clock.mono_now() == 5s; }));
  io.stop();
  runner.join();
}

TEST(TerminalShutdown, SavesTheUserTabsFirstThenStopsEveryTerminal) {
  ft::FakeTovrin platform;
  ombrel::test::TempDir data;
  auto env = platform.env();
  env["OMBREL_TOVRIN_EXECUTABLE"] = platform.home().tovrin.string();
  TerminalSettings settings;
  settings.tabs_path = data.path() / "terminal-tabs.json";
  settings.layout = std::make_shared<const tovrin::Layout>(ombrel::test::layout_of(env));
  settings.disk.program = (platform.home().install / "host-bin" / "df").string();
  const ombrel::test::TestServiceContext context(ombrel::test::TestServiceContext::Time::real);
  auto service = std::make_shared<TerminalService>(context, std::move(settings));

  std::vector<std::string> users;
  std::vector<pid_t> pids;
  for (auto [resume, kind] : {std::pair{"one", TerminalTabKind::kUser}, {"two", TerminalTabKind::kUser},
                              {"stubborn", TerminalTabKind::kAgentMirror}}) {
    TerminalSpawnRequest request;
    request.profile = "kivo";
    request.tovrin_session_id = resume;
    request.kind = kind;
    auto session = ombrel::test::run_sync(spawn_terminal_session(service, request));
    ASSERT_TRUE(session) << session.error().message;
    std::lock_guard lock((*session)->child_mutex);
    pids.push_back((*session)->child.pid());
    if (kind == TerminalTabKind::kUser) users.push_back(terminal_session_id(**session));
  }
  std::sort(users.begin(), users.end());
  service->registry().selected.run([&](auto& selected) { selected = users[1]; });
  ASSERT_TRUE(persist_terminal_tabs(service->registry(), service->tabs_path(), service->clock()));
  // Output the file has not seen yet: the step saves before it stops.
  auto first = *find_terminal_session(service->registry(), users[0]);
  record_terminal_output(*first, *first->output, "last words\n", service->clock());
  first.reset();

  EXPECT_EQ(close_terminals_on_shutdown(*service), 3u);
  EXPECT_TRUE(list_terminal_sessions(service->registry())->empty());
  EXPECT_EQ(selected_tab_id_snapshot(service->registry()), std::nullopt);
  for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;
  auto stored = load_terminal_tabs_file(service->tabs_path(), service->clock());
  EXPECT_EQ(stored_ids(service->tabs_path()), users);
  EXPECT_EQ(stored.selected_tab_id, std::optional<std::string>(users[1]));
  ASSERT_FALSE(stored.tabs.empty());
  EXPECT_NE(stored.tabs[0].scrollback.find("last words"), std::string::npos);
  ombrel::test::wait_until([&] { return service.use_count() == 1; });
}

TerminalOutputEvent numbered_event(std::size_t n) {
  return TerminalOutputEvent{"tab_x", "output", {}, redaction::redact_piece(std::to_string(n)).base64(),
                             core::DateTime{}};
}

std::string data_of(const http::SseEvent& event) {
  for (const auto& [name, value] : event.fields()) {
    if (name == "data") return value;
  }
  return "";
}

TEST(TerminalEventStream, ALaggingListenerGetsOneResetThenTheOldestKeptEvent) {
  core::ManualClock clock;
  auto output = make_terminal_output();
  output->send(numbered_event(0));  // before the subscription: never sent
  auto stream = terminal_event_stream(*output, "tab_x", TerminalEventForm::kTab, clock);
  const std::size_t extra = 5;
  for (std::size_t n = 1; n <= kTerminalEventCapacity + extra; ++n) output->send(numbered_event(n));

  auto reset = ombrel::test::run_sync(stream());
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->encode(), "event: reset\ndata: {\"tabId\":\"tab_x\",\"event\":\"reset\",\"data\":\"\",\"dataB64\":"
                             "\"G1syShtbSA==\",\"timestamp\":\"2023-11-14T22:13:20Z\"}\n\n");
  auto oldest = ombrel::test::run_sync(stream());
  ASSERT_TRUE(oldest);
  EXPECT_NE(data_of(*oldest).find(redaction::redact_piece(std::to_string(extra + 1)).base64().text()),
            std::string::npos)
      << data_of(*oldest);
  auto next = ombrel::test::run_sync(stream());
  EXPECT_EQ(next->fields().front().second, "output");
}

TEST(TerminalEventStream, EndsOnceEverySenderIsGone) {
  core::ManualClock clock;
  auto output = make_terminal_output();
  auto stream = terminal_event_stream(*output, "tab_x", TerminalEventForm::kSession, clock);
  output->send(numbered_event(1));
  output.reset();
  auto last = ombrel::test::run_sync(stream());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->encode(), "event: output\ndata: {\"session_id\":\"tab_x\",\"event\":\"output\",\"data\":\"\","
                            "\"data_b64\":\"MQ==\",\"timestamp\":\"1970-01-01T00:00:00Z\"}\n\n");
  EXPECT_FALSE(ombrel::test::run_sync(stream()));
}

}  // namespace
}  // namespace ombrel::terminals
