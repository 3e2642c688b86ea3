#include "terminals/control.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <algorithm>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/time/clock.hpp"
#include "core/process/pty.hpp"
#include "core/text/text.hpp"
#include "json/record.hpp"
#include "terminals/opt_in.hpp"
#include "terminals/shell/spawn.hpp"

template <>
struct ombrel::json::Record<ombrel::terminals::TuiTab> {
  using T = ombrel::terminals::TuiTab;
  static constexpr std::string_view name = "TuiTab";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::kind>("kind"),
      field<&T::agent_id>("agentId"),
      field<&T::tovrin_session_id>("tovrinSessionId"),
      field<&T::cwd_label>("cwdLabel"),
      field<&T::status>("status"),
      field<&T::read_only>("readOnly"),
      field<&T::restored>("restored"),
      field<&T::scrollback_bytes>("scrollbackBytes"),
      field<&T::updated_at>("updatedAt"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::terminals::TuiTab);

namespace ombrel::terminals {

namespace {

core::DateTime wall_time(const core::Clock& clock) {
  return core::DateTime::from_time_point(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

// The live session and its view, or the refusal resize and input share.
ApiValue<std::pair<TerminalSessionPtr, TuiTab>> live_tab(TerminalTabRegistry& registry, const std::string& id,
                                                         const std::optional<std::string>& expected_agent) {
  auto session = find_terminal_session(registry, id);
  if (!session) return std::unexpected(session.error());
  if (!*session) return std::unexpected(api_error(core::ErrorCode::not_found, kTabNotFound));
  auto view = terminal_tab_view(**session);
  if (!view) return std::unexpected(view.error());
  if (auto guard = check_expected_agent(view->agent_id, expected_agent); !guard) {
    return std::unexpected(guard.error());
  }
  return std::pair{std::move(*session), std::move(*view)};
}

// Writes all of `data` to a non-blocking descriptor, waiting for room at
// most until `deadline` on `clock`. The wait for room is cut into slices so
// that the deadline is always read from the clock.
constexpr std::chrono::milliseconds kWriteWaitSlice{50};

ApiResult write_all(int fd, std::string_view data, const core::Clock& clock, core::Clock::MonoTime deadline,
                    std::chrono::milliseconds limit) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(api_error(core::ErrorCode::unspecified,
                                       "failed to write terminal input: " + core::process::os_error_text(errno)));
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.mono_now());
    if (left.count() <= 0) {
      return std::unexpected(
          api_error(core::ErrorCode::unspecified,
                    fmt::format("failed to write terminal input: timed out after {} seconds",
                                std::chrono::duration_cast<std::chrono::duration<double>>(limit).count())));
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min(left, kWriteWaitSlice).count())) < 0 && errno != EINTR) {
      return std::unexpected(api_error(core::ErrorCode::unspecified,
                                       "failed to write terminal input: " + core::process::os_error_text(errno)));
    }
  }
  return {};
}

}  // namespace

std::string terminal_cwd_label(std::string_view cwd) {
  while (!cwd.empty() && (cwd.back() == '/' || cwd.back() == '\\')) cwd.remove_suffix(1);
  if (cwd.empty()) return "/";
  std::size_t at = cwd.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? cwd : cwd.substr(at + 1));
}

ApiValue<TerminalSessionPtr> find_terminal_session(TerminalTabRegistry& registry, const std::string& id) {
  auto found = registry.tabs.with([&](auto& tabs) -> TerminalSessionPtr {
    auto it = tabs.find(id);
    return it == tabs.end() ? nullptr : it->second;
  });
  if (!found) return std::unexpected(api_error(core::ErrorCode::unspecified, kTabRegistryPoisoned));
  return std::move(*found);
}

ApiValue<std::optional<std::string>> find_terminal_tab_agent(TerminalTabRegistry& registry,
                                                             const std::filesystem::path& tabs_path,
                                                             std::string_view id, const core::Clock& clock) {
  const std::string trimmed(core::trim(id));
  auto live = find_terminal_session(registry, trimmed);
  if (!live) return std::unexpected(live.error());
  if (*live) {
    return std::optional<std::string>(
        (*live)->state.with([](const TerminalSessionState& st) { return st.meta.agent_id; }).value_or(std::string()));
  }
  for (const auto& tab : load_terminal_tabs_file(tabs_path, clock).tabs) {
    if (tab.id == trimmed) return std::optional<std::string>(tab.agent_id);
  }
  return std::optional<std::string>();
}

TuiTab live_tab_view(const TerminalSessionState& st) {
  return TuiTab{st.meta.id,
                st.meta.kind,
                st.meta.agent_id,
                st.meta.tovrin_session_id,
                terminal_cwd_label(st.meta.cwd),
                st.status,
                st.meta.kind == TerminalTabKind::kAgentMirror,
                false,
                st.meta.scrollback.size(),
                st.meta.updated_at};
}

ApiValue<TuiTab> terminal_tab_view(TerminalSession& session) {
  auto view = session.state.with([](const TerminalSessionState& st) { return live_tab_view(st); });
  if (!view) return std::unexpected(api_error(core::ErrorCode::unspecified, kTabStatePoisoned));
  return std::move(*view);
}

TuiTab restored_tab_view(const TerminalTabMeta& meta) {
  return TuiTab{meta.id,
                meta.kind,
                meta.agent_id,
                meta.tovrin_session_id,
                terminal_cwd_label(meta.cwd),
                std::string(kStatusRestored),
                false,
                true,
                meta.scrollback.size(),
                meta.updated_at};
}

ApiResult check_expected_agent(const std::string& actual, const std::optional<std::string>& expected) {
  if (!expected) return {};
  std::string_view wanted = core::trim(*expected);
  if (wanted.empty() || wanted == actual) return {};
  return std::unexpected(
      api_error(core::ErrorCode::conflict, fmt::format("Terminal tab belongs to agent {}, not {}", actual, wanted)));
}

ApiResult close_terminal_session(TerminalTabRegistry& registry, const std::filesystem::path& tabs_path,
                                 const std::string& id, core::Clock& clock) {
  auto removed = unregister_terminal_session(registry, id);
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) {
    // Only a stored tab of exactly this id is forgotten: a live tab that
    // only the trimmed id names stays open, and closing it here would
    // answer success for a terminal still running.
    bool stored = false;
    for (const auto& tab : load_terminal_tabs_file(tabs_path, clock).tabs) stored = stored || tab.id == id;
    if (!stored) return std::unexpected(api_error(core::ErrorCode::not_found, kTabNotFound));
  }
  registry.selected.run([&](std::optional<std::string>& selected) {
    if (selected == id) selected.reset();
  });
  if (*removed) terminate_terminal_session(**removed, clock);
  return persist_terminal_tabs_excluding(registry, tabs_path, id, clock);
}

void terminate_terminal_session(TerminalSession& session, core::Clock& clock) {
  std::vector<pid_t> groups;
  session.master.run([&](core::UniqueFd& master) {
    if (!master) return;
    pid_t foreground = ::tcgetpgrp(master.get());
    if (foreground > 0) groups.push_back(foreground);
  });
  pid_t own = -1;
  {
    std::lock_guard lock(session.child_mutex);
    own = session.child.pid();
    session.child.signal(SIGTERM);
  }
  std::erase(groups, own);
  for (pid_t group : groups) ::kill(-group, SIGTERM);
  // The grace is for something that was signalled; a session without a
  // process has nothing to wait for.
  if (own > 0 || !groups.empty()) clock.block_for(kTerminateGrace);
  for (pid_t group : groups) ::kill(-group, SIGKILL);
  {
    std::lock_guard lock(session.child_mutex);
    session.child.kill();
    if (session.child.pid() > 0) session.child.wait_blocking();
  }
  mark_terminal_session_exited(session);
}

void mark_terminal_session_exited(TerminalSession& session) {
  session.state.run([](TerminalSessionState& st) { st.status = std::string(kStatusExited); });
}

void touch_terminal_session(TerminalSession& session, const core::Clock& clock) {
  const core::DateTime now = wall_time(clock);
  session.state.run([&](TerminalSessionState& st) {
    st.meta.updated_at = now;
    st.last_activity_at = now;
  });
}

ApiResult resize_terminal_session(TerminalService& service, const std::string& id, std::uint16_t cols,
                                  std::uint16_t rows, const std::optional<std::string>& expected_agent) {
  auto tab = live_tab(service.registry(), id, expected_agent);
  if (!tab) return std::unexpected(tab.error());
  TerminalSession& session = *tab->first;
  {
    auto resized = session.master.with([&](core::UniqueFd& master) {
      return core::process::resize_pty(master.get(), {clamp_terminal_cols(cols), clamp_terminal_rows(rows)});
    });
    if (!resized) return std::unexpected(api_error(core::ErrorCode::unspecified, kTabPtyPoisoned));
    if (!*resized)
      return std::unexpected(
          api_error(core::ErrorCode::unspecified, "failed to resize terminal PTY: " + resized->error().message));
  }
  session.state.run([&](TerminalSessionState& st) {
    st.cols = cols;
    st.rows = rows;
  });
  touch_terminal_session(session, service.clock());
  return {};
}

ApiResult write_terminal_input(TerminalService& service, const records::AuthSession& caller, const std::string& id,
                               std::string_view data, const std::optional<std::string>& expected_agent) {
  if (data.size() > kMaxTerminalInputBytes) {
    return std::unexpected(
        api_error(core::ErrorCode::invalid_input,
                  fmt::format("terminal input is too large (max {} bytes)", kMaxTerminalInputBytes)));
  }
  auto tab = live_tab(service.registry(), id, expected_agent);
  if (!tab) return std::unexpected(tab.error());
  const bool enabled = interactive_input_enabled(service.opt_in(), caller);
  if (tab->second.read_only) {
    return std::unexpected(api_error(core::ErrorCode::forbidden,
                                     "Agent mirror tabs are read-only; open a user terminal tab to send input"));
  }
  if (!enabled) {
    return std::unexpected(api_error(core::ErrorCode::forbidden,
                                     "Interactive terminal input requires the authenticated opt-in to be enabled"));
  }
  TerminalSession& session = *tab->first;
  {
    const auto limit = service.settings().input_deadline;
    auto written = session.writer.with([&](core::UniqueFd& writer) {
      return write_all(writer.get(), data, service.clock(), service.clock().mono_now() + limit, limit);
    });
    if (!written) return std::unexpected(api_error(core::ErrorCode::unspecified, kTabWriterPoisoned));
    if (!*written) return *written;
  }
  touch_terminal_session(session, service.clock());
  return {};
}

}  // namespace ombrel::terminals
