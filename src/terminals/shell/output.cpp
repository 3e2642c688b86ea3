#include "terminals/shell/output.hpp"

#include <cerrno>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/process/spawn.hpp"
#include "core/text/text.hpp"
#include "terminals/service.hpp"

namespace ombrel::terminals {

namespace {

core::DateTime wall_time(const core::Clock& clock) {
  return core::DateTime::from_time_point(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

void publish_end(TerminalSession& session, TerminalOutput& sender, const core::Clock& clock) {
  sender.send(TerminalOutputEvent{terminal_session_id(session), "exit", redaction::RedactedPiece("Tovrin TUI exited"),
                                  std::nullopt, wall_time(clock)});
  session.state.run([](TerminalSessionState& st) { st.status = std::string(kStatusExited); });
}

// The child has closed its side of the terminal, so it is ending or has
// ended: once it has, it is reaped here. The wait leaves the child for the
// session's handle to collect (WNOWAIT), and holds no session reference, so
// closing the terminal meanwhile still frees it.
void reap_after_output(const std::weak_ptr<TerminalSession>& weak, pid_t pid) {
  if (pid <= 0) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  if (auto session = weak.lock()) {
    std::lock_guard lock(session->child_mutex);
    session->child.try_wait();
  }
}

}  // namespace

TerminalReadFn terminal_fd_reader(core::UniqueFd fd) {
  auto shared = std::make_shared<core::UniqueFd>(std::move(fd));
  return [shared](std::span<char> buffer) -> core::Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(shared->get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EIO) return 0;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{shared->get(), POLLIN, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return core::fail(core::process::os_error_text(errno));
    }
  };
}

std::string keep_tail_bytes(std::string text) {
  if (text.size() <= kTerminalScrollbackBytes) return text;
  std::size_t start = text.size() - kTerminalScrollbackBytes;
  while (start < text.size() && is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  text.erase(0, start);
  return text;
}

std::size_t complete_utf8_length(std::string_view pending) {
  std::size_t size = pending.size();
  std::size_t back = 0;
  while (back < 3 && back < size && is_continuation(static_cast<unsigned char>(pending[size - 1 - back]))) ++back;
  if (back == size) return size;
  std::size_t lead_at = size - 1 - back;
  std::size_t need = sequence_length(static_cast<unsigned char>(pending[lead_at]));
  return need > back + 1 ? lead_at : size;
}

void record_terminal_output(TerminalSession& session, TerminalOutput& sender, std::string_view chunk,
                            const core::Clock& clock) {
  const bool mirror = is_agent_mirror_session(session);
  redaction::RedactedPiece piece = redaction::redact_piece(core::utf8_lossy(chunk));
  const core::DateTime now = wall_time(clock);
  TerminalOutputEvent event{terminal_session_id(session), "output", {}, piece.base64(), now};
  if (mirror) {
    sender.send(std::move(event));
    return;
  }
  // The event goes out under the same hold as the scrollback grows: whoever
  // reads the scrollback and then subscribes never gets that output again.
  std::string cut = keep_tail_bytes(piece.text());
  bool sent = false;
  session.state.run([&](TerminalSessionState& st) {
    st.meta.scrollback = keep_tail_bytes(st.meta.scrollback + cut);
    st.meta.updated_at = now;
    st.last_activity_at = now;
    sender.send(std::move(event));
    sent = true;
  });
  // A poisoned session keeps no scrollback, but its output still goes out.
  if (!sent) sender.send(std::move(event));
}

void pump_terminal_output(TerminalReadFn read, const TerminalSessionPtr& session,
                          const std::shared_ptr<TerminalOutput>& sender, TerminalService& service) {
  const core::Clock& clock = service.clock();
  std::vector<char> buffer(kTerminalReadChunk);
  std::string pending;
  for (;;) {
    auto got = read(std::span<char>(buffer));
    if (!got) {
      sender->send(TerminalOutputEvent{terminal_session_id(*session), "error",
                                       redaction::redact_piece(got.error().message), std::nullopt, wall_time(clock)});
      pending.clear();
      break;
    }
    if (*got == 0) {
      if (!pending.empty()) record_terminal_output(*session, *sender, pending, clock);
      break;
    }
    pending.append(buffer.data(), *got);
    std::size_t line_end = pending.find_last_of("\r\n");
    std::size_t hand_over = 0;
    if (line_end != std::string::npos) {
      hand_over = line_end + 1;
    } else if (pending.size() >= kTerminalPendingLimit) {
      hand_over = complete_utf8_length(pending);
      if (hand_over == 0) hand_over = pending.size();
    }
    if (hand_over > 0) {
      record_terminal_output(*session, *sender, std::string_view(pending).substr(0, hand_over), clock);
      pending.erase(0, hand_over);
    }
  }
  publish_end(*session, *sender, clock);
  [[maybe_unused]] auto persisted = persist_terminal_tabs(service.registry(), service.tabs_path(), service.clock());
}

void start_terminal_reader(TerminalReadFn read, TerminalSessionPtr session, std::shared_ptr<TerminalOutput> sender,
                           std::shared_ptr<TerminalService> service) {
  std::shared_ptr<TerminalReaderGate> gate = service->readers();
  gate->started();
  auto body = [read = std::move(read), session = std::move(session), sender = std::move(sender),
               service = std::move(service), gate]() mutable {
    pump_terminal_output(std::move(read), session, sender, *service);
    pid_t pid = -1;
    {
      std::lock_guard lock(session->child_mutex);
      pid = session->child.pid();
    }
    std::weak_ptr<TerminalSession> weak = session;
    session.reset();
    sender.reset();
    reap_after_output(weak, pid);
    read = nullptr;
    service.reset();
    gate->ended();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    gate->ended();
    throw;
  }
}

}  // namespace ombrel::terminals
