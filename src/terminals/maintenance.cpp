#include "terminals/maintenance.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "terminals/control.hpp"

namespace ombrel::terminals {

std::size_t run_terminal_maintenance_pass(TerminalService& service) {
  TerminalTabRegistry& registry = service.registry();
  [[maybe_unused]] auto persisted = persist_terminal_tabs(registry, service.tabs_path(), service.clock());
  auto seen = registry.tabs.with([](auto& tabs) {
    std::vector<std::pair<std::string, core::DateTime>> out;
    for (const auto& [id, session] : tabs) {
      auto at = session->state.with([](const TerminalSessionState& st) { return st.last_activity_at; });
      if (at) out.emplace_back(id, *at);
    }
    return out;
  });
  if (!seen) return 0;
  const auto now =
      core::DateTime::from_time_point(std::chrono::time_point_cast<std::chrono::nanoseconds>(service.clock().wall_now()));
  std::size_t closed = 0;
  for (const auto& [id, at] : *seen) {
    if (core::time_between(at, now) < service.settings().idle_limit) continue;
    if (close_terminal_session(registry, service.tabs_path(), id, service.clock())) ++closed;
  }
  return closed;
}

boost::asio::awaitable<void> terminal_tab_maintenance_task(TerminalServicePtr service) {
  core::Clock& clock = service->clock();
  auto due = clock.mono_now();
  for (;;) {
    co_await clock.sleep_until(due);
    co_await core::blocking(service->pool(), [service] { return run_terminal_maintenance_pass(*service); });
    due += kTerminalMaintenancePeriod;
  }
}

std::size_t close_terminals_on_shutdown(TerminalService& service) {
  TerminalTabRegistry& registry = service.registry();
  [[maybe_unused]] auto persisted = persist_terminal_tabs(registry, service.tabs_path(), service.clock());
  auto taken = registry.tabs.with([](auto& tabs) { return std::exchange(tabs, {}); });
  if (taken) {
    for (auto& [id, session] : *taken) terminate_terminal_session(*session, service.clock());
  }
  registry.selected.run([](std::optional<std::string>& selected) { selected.reset(); });
  const std::size_t count = taken ? taken->size() : 0;
  taken.reset();
  // Their readers end at the end of the output they now see; what they use
  // goes when the process ends.
  service.readers()->wait_idle(kShutdownReaderWait);
  if (count > 0) {
    service.diag().line(
        core::DiagLine("INFO").text("closed terminal tabs on shutdown").kv("terminal_tabs", count).str());
  }
  return count;
}

}  // namespace ombrel::terminals
