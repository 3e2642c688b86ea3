#include "terminals/shell/spawn.hpp"

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/process/pty.hpp"
#include "core/text/text.hpp"
#include "http/error_status.hpp"
#include "terminals/shell/output.hpp"

namespace ombrel::terminals {

namespace {

namespace fs = std::filesystem;

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool inside(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  // A trailing separator of the root reads as an empty last component.
  return r == root.end() || (std::next(r) == root.end() && r->empty());
}

core::DateTime wall_time(const core::Clock& clock) {
  return core::DateTime::from_time_point(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

std::string new_tab_id() {
  std::string uuid = core::uuid_v4();
  std::erase(uuid, '-');
  return "tab_" + uuid;
}

std::optional<std::string> login_shell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_shell == nullptr || *found->pw_shell == '\0') return std::nullopt;
  return std::string(found->pw_shell);
}

core::process::Command terminal_command(const TerminalServicePtr& service, const std::string& profile_home,
                                        const fs::path& cwd, const std::vector<std::string>& args) {
  core::process::Command command(service->settings().layout->executable_for_home(profile_home));
  command.args = args;
  command.cwd = cwd.string();
  bool has_shell = false;
  for (const auto& entry : core::process::child_environment(command)) {
    if (entry.starts_with("SHELL=")) has_shell = true;
  }
  if (!has_shell) {
    if (auto shell = login_shell()) command.env("SHELL", *shell);
  }
  command.env("TOVRIN_HOME", profile_home).env("TERM", "xterm-256color").env("COLORTERM", "truecolor");
  return command;
}

ApiValue<core::UniqueFd> duplicate(const core::UniqueFd& fd, std::string_view failure) {
  int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return std::unexpected(
        api_error(core::ErrorCode::unspecified, std::string(failure) + core::process::os_error_text(errno)));
  return core::UniqueFd(copy);
}

// Stops a terminal whose start failed half-way: out of the registry, its
// whole group killed (the handle reaps it when the session goes).
void undo_terminal(TerminalService& service, const TerminalSessionPtr& session) {
  [[maybe_unused]] auto removed = unregister_terminal_session(service.registry(), terminal_session_id(*session));
  std::lock_guard lock(session->child_mutex);
  session->child.kill();
}

struct StartedTerminal {
  TerminalSessionPtr session;
  core::UniqueFd reader;
};

// Steps from the pseudo-terminal to the session record; nothing of it is
// registered yet.
ApiValue<StartedTerminal> start_terminal(const TerminalServicePtr& service, const TerminalSpawnRequest& request,
                                         const std::string& profile, const std::optional<std::string>& resume,
                                         const std::string& profile_home, const fs::path& cwd) {
  const std::uint16_t cols = clamp_terminal_cols(request.cols);
  const std::uint16_t rows = clamp_terminal_rows(request.rows);
  auto pair = core::process::open_pty({cols, rows});
  if (!pair)
    return std::unexpected(api_error(core::ErrorCode::unspecified, "failed to open PTY: " + pair.error().message));
  // Typing must be able to give up on a child that does not read: the
  // master's one open file is non-blocking, and the reader waits in poll.
  if (int flags = ::fcntl(pair->master.get(), F_GETFL); flags < 0 ||
      ::fcntl(pair->master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(
        api_error(core::ErrorCode::unspecified, "failed to open PTY: " + core::process::os_error_text(errno)));
  }
  auto reader = duplicate(pair->master, "failed to clone PTY reader: ");
  if (!reader) return std::unexpected(reader.error());
  auto writer = duplicate(pair->master, "failed to take PTY writer: ");
  if (!writer) return std::unexpected(writer.error());
  auto command = terminal_command(service, profile_home, cwd, terminal_arguments(profile, resume));
  auto child = core::process::spawn_on_pty(command, pair->slave);
  if (!child)
    return std::unexpected(
        api_error(core::ErrorCode::unspecified, "failed to spawn Tovrin TUI: " + child.error().message));
  pair->slave.reset();

  const core::DateTime now = wall_time(service->clock());
  TerminalSessionState state;
  state.meta.id = new_tab_id();
  state.meta.kind = request.kind;
  state.meta.agent_id = profile;
  state.meta.cwd = core::utf8_lossy(cwd.string());
  state.meta.tovrin_session_id = resume;
  state.meta.updated_at = now;
  state.status = std::string(kStatusRunning);
  state.last_activity_at = now;
  state.cols = cols;
  state.rows = rows;
  auto session = std::make_shared<TerminalSession>(std::move(state));
  session->output = make_terminal_output();
  session->child = std::move(*child);
  session->writer.run([&](core::UniqueFd& fd) { fd = std::move(*writer); });
  session->master.run([&](core::UniqueFd& fd) { fd = std::move(pair->master); });
  return StartedTerminal{std::move(session), std::move(*reader)};
}

}  // namespace

ApiValue<std::string> validate_tui_identifier(std::string_view value, std::string_view label) {
  std::string_view trimmed = core::trim(value);
  if (trimmed.empty())
    return std::unexpected(api_error(core::ErrorCode::invalid_input, fmt::format("{} is required", label)));
  if (trimmed.front() == '-' || !std::all_of(trimmed.begin(), trimmed.end(), is_identifier_char)) {
    return std::unexpected(
        api_error(core::ErrorCode::invalid_input,
                  fmt::format("{} may only contain letters, numbers, underscores, and dashes", label)));
  }
  return std::string(trimmed);
}

ApiValue<fs::path> validate_terminal_cwd(const std::optional<std::string>& cwd, const fs::path& profile_home) {
  if (!cwd || core::trim(*cwd).empty()) return profile_home;
  std::string_view text = core::trim(*cwd);
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(api_error(core::ErrorCode::invalid_input, "terminal cwd must not contain NUL bytes"));
  }
  if (!text.starts_with('/'))
    return std::unexpected(api_error(core::ErrorCode::invalid_input, "terminal cwd must be an absolute path"));
  fs::path requested{std::string(text)};
  for (const auto& part : requested) {
    if (part == "..")
      return std::unexpected(
          api_error(core::ErrorCode::invalid_input, "terminal cwd must not contain parent-directory traversal"));
  }
  std::error_code ec;
  fs::path home = fs::canonical(profile_home, ec);
  if (ec) home = profile_home;
  fs::path resolved = fs::canonical(requested, ec);
  if (ec) return std::unexpected(api_error(core::ErrorCode::invalid_input, "terminal cwd does not exist"));
  if (!fs::is_directory(resolved, ec))
    return std::unexpected(api_error(core::ErrorCode::invalid_input, "terminal cwd is not a directory"));
  if (!inside(resolved, home)) {
    return std::unexpected(
        api_error(core::ErrorCode::forbidden, "terminal cwd must stay inside the agent home directory"));
  }
  return resolved;
}

std::uint16_t clamp_terminal_cols(std::optional<std::uint16_t> cols) {
  return cols ? std::clamp(*cols, kMinTerminalCols, kMaxTerminalCols) : kDefaultTerminalCols;
}

std::uint16_t clamp_terminal_rows(std::optional<std::uint16_t> rows) {
  return rows ? std::clamp(*rows, kMinTerminalRows, kMaxTerminalRows) : kDefaultTerminalRows;
}

std::vector<std::string> terminal_arguments(const std::string& profile, const std::optional<std::string>& resume) {
  std::vector<std::string> args{"--profile", profile, "chat", "--tui"};
  if (resume) {
    args.emplace_back("--resume");
    args.push_back(*resume);
  }
  args.emplace_back("--source");
  args.emplace_back("ombrel");
  return args;
}

boost::asio::awaitable<ApiValue<TerminalSessionPtr>> spawn_terminal_session(TerminalServicePtr service,
                                                                            TerminalSpawnRequest request) {
  auto profile = validate_tui_identifier(request.profile, "TUI profile");
  if (!profile) co_return std::unexpected(profile.error());
  std::optional<std::string> resume;
  if (request.tovrin_session_id) {
    auto checked = validate_tui_identifier(*request.tovrin_session_id, "TUI session id");
    if (!checked) co_return std::unexpected(checked.error());
    resume = std::move(*checked);
  }
  TerminalTabRegistry& registry = service->registry();
  auto running = find_running_terminal_session(registry, *profile, resume, request.kind);
  if (!running) co_return std::unexpected(running.error());
  if (*running) co_return *running;

  const fs::path tabs_path = service->tabs_path();
  auto stored_ids = co_await core::blocking(service->pool(), [tabs_path, &clock = service->clock()] {
    std::vector<std::string> ids;
    for (auto& tab : load_terminal_tabs_file(tabs_path, clock).tabs) ids.push_back(std::move(tab.id));
    return ids;
  });
  auto reservation = reserve_terminal_spawn(registry, terminal_spawn_key(*profile, resume), stored_ids);
  if (!reservation) co_return std::unexpected(reservation.error());
  running = find_running_terminal_session(registry, *profile, resume, request.kind);
  if (!running) co_return std::unexpected(running.error());
  if (*running) co_return *running;

  const std::string profile_home = service->settings().layout->profile_home(*profile).first;
  auto cwd = validate_terminal_cwd(request.cwd, profile_home);
  if (!cwd) co_return std::unexpected(cwd.error());
  const std::vector<std::string> folders{profile_home, cwd->string()};
  auto disk = co_await runs::check_disk_space(folders, service->settings().disk);
  if (!disk) co_return std::unexpected(std::move(disk.error()));

  auto started = start_terminal(service, request, *profile, resume, profile_home, *cwd);
  if (!started) co_return std::unexpected(started.error());
  TerminalSessionPtr session = started->session;
  if (auto registered = register_terminal_session(registry, session, &*reservation); !registered) {
    undo_terminal(*service, session);
    co_return std::unexpected(registered.error());
  }
  try {
    start_terminal_reader(terminal_fd_reader(std::move(started->reader)), session, session->output, service);
  } catch (const std::system_error& e) {
    undo_terminal(*service, session);
    co_return std::unexpected(
        api_error(core::ErrorCode::unspecified, fmt::format("failed to start terminal reader: {}", e.what())));
  }
  auto persisted = co_await core::blocking(service->pool(), [service, tabs_path] {
    return persist_terminal_tabs(service->registry(), tabs_path, service->clock());
  });
  if (!persisted) {
    undo_terminal(*service, session);
    co_return std::unexpected(persisted.error());
  }
  co_return session;
}

}  // namespace ombrel::terminals
