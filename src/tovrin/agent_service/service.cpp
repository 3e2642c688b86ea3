#include "tovrin/agent_service/service.hpp"

#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "core/process/proc.hpp"
#include "core/text/text.hpp"
#include "store/paths.hpp"
#include "tovrin/agent_service/service_plugin.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <optional>
#include <memory>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace ombrel::tovrin {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTag = "tovrin-service";
constexpr std::string_view kReadyMarker = "TOVRIN_BACKEND_READY port=";
constexpr std::size_t kReadChunk = 8 * 1024;
// A line longer than this is handed on in pieces, so a service that never
// ends a line costs bounded memory.
constexpr std::size_t kMaxLine = 64 * 1024;

void say(const core::DiagOutput& diag, std::string_view text) { diag.tagged(kTag, text); }

std::string whole_seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Reads `pipe` to its end line by line ("\n" ends a line, a "\r" before it
// is dropped), decoding lossily, so one bad line neither stops the reader
// nor leaves the service blocked on a full pipe.
template <class OnLine>
asio::awaitable<void> read_lines(core::UniqueFd pipe, OnLine on_line) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::array<char, kReadChunk> chunk;
  std::string pending;
  auto emit = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    on_line(core::utf8_lossy(raw));
  };
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    pending.append(chunk.data(), n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      emit(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) emit(pending);
}

asio::awaitable<void> watch_service_stdout(core::UniqueFd pipe, std::optional<core::OneShotSender<bool>> ready,
                                           std::shared_ptr<ServiceOutputTail> tail) {
  co_await read_lines(std::move(pipe), [&](const std::string& line) {
    if (ready && line.find(kReadyMarker) != std::string::npos) {
      ready->send(true);
      ready.reset();
    }
    tail->push(line);
  });
}

asio::awaitable<void> relay_service_stderr(core::UniqueFd pipe, std::shared_ptr<ServiceOutputTail> tail,
                                          core::OneShotSender<bool> ended, const core::DiagOutput& diag) {
  co_await read_lines(std::move(pipe), [&](const std::string& line) {
    say(diag, line);
    tail->push(line);
  });
  ended.send(true);
}

asio::awaitable<void> watch_service_exit(std::weak_ptr<TovrinService> weak, std::chrono::milliseconds poll,
                                         core::Clock& clock, const core::DiagOutput& diag) {
  for (;;) {
    co_await clock.sleep_for(poll);
    auto service = weak.lock();
    if (!service) co_return;
    auto permit = co_await service->child_lock.acquire();
    if (!service->child) co_return;
    auto status = service->child->try_wait();
    if (!status) continue;
    say(diag, "exited: " + status->to_string());
    service->mark_dead();
    service->child.reset();
    co_return;
  }
}

std::chrono::milliseconds scale_ms(std::chrono::milliseconds d, double scale) {
  auto scaled = std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * scale));
  return std::max(scaled, std::chrono::milliseconds(1));
}

// A hexadecimal or decimal number making up all of `text`; none otherwise.
std::optional<unsigned long> whole_number(std::string_view text, int base) {
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The inodes of the listeners in one /proc/net/tcp* table that take
// connections to 127.0.0.1:`port`. A line that does not read is skipped.
void collect_listeners(const char* table, bool v6, std::uint16_t port, std::set<unsigned long>& inodes,
                       bool& readable) {
  std::ifstream in(table);
  if (!in) return;
  readable = true;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, skip, inode_text;
    fields >> slot >> local >> remote >> state;
    if (state != "0A") continue;  // LISTEN
    for (int i = 0; i < 5; ++i) fields >> skip;
    fields >> inode_text;
    const auto inode = whole_number(inode_text, 10);
    auto colon = local.find(':');
    if (!inode || colon == std::string::npos) continue;
    if (whole_number(std::string_view(local).substr(colon + 1), 16) != port) continue;
    const std::string_view addr = std::string_view(local).substr(0, colon);
    bool reaches = false;
    if (!v6) {
      // The kernel prints the address's network-order bytes as one native word.
      const auto word = whole_number(addr, 16);
      reaches = word && (static_cast<std::uint32_t>(*word) == htonl(INADDR_LOOPBACK) ||
                         static_cast<std::uint32_t>(*word) == htonl(INADDR_ANY));
    } else if (addr.size() == 32) {
      std::array<std::uint32_t, 4> words{};
      bool read = true;
      for (int i = 0; i < 4; ++i) {
        const auto word = whole_number(addr.substr(i * 8, 8), 16);
        read = read && word.has_value();
        words[i] = static_cast<std::uint32_t>(word.value_or(0));
      }
      const bool any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
      const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == htonl(0x0000ffff) &&
                          (words[3] == htonl(INADDR_LOOPBACK) || words[3] == htonl(INADDR_ANY));
      reaches = read && (any || mapped);
    }
    if (reaches) inodes.insert(*inode);
  }
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The socket inodes held by processes of group `pgid`.
std::set<unsigned long> group_socket_inodes(pid_t pgid) {
  std::set<unsigned long> found;
  for (const auto& [pid, stat] : core::process::list_processes()) {
    if (stat.pgrp != pgid) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    DirHandle fds(::opendir((base + "/fd").c_str()));
    if (!fds) continue;
    while (auto* fd = ::readdir(fds.get())) {
      if (fd->d_name[0] == '.') continue;
      char target[128];
      ssize_t n = ::readlink((base + "/fd/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view link(target, static_cast<std::size_t>(n));
      if (link.starts_with("socket:[") && link.ends_with("]")) {
        if (auto inode = whole_number(link.substr(8, link.size() - 9), 10)) found.insert(*inode);
      }
    }
  }
  return found;
}

}  // namespace

ServiceTimings ServiceTimings::scaled(double scale) const {
  ServiceTimings t = *this;
  for (auto* d : {&t.ready, &t.connect, &t.gateway_ready, &t.capabilities, &t.plugin_enable, &t.stop_grace,
                  &t.exit_poll}) {
    *d = scale_ms(*d, scale);
  }
  return t;
}

ServiceTimings default_service_timings(double scale) {
  return scale == 1.0 ? ServiceTimings{} : ServiceTimings{}.scaled(scale);
}

void ServiceOutputTail::push(std::string_view line) {
  std::lock_guard lock(mutex_);
  text_.append(line);
  text_.push_back('\n');
  if (text_.size() <= kLimit) return;
  std::size_t cut = text_.size() - kLimit;
  while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
  text_.erase(0, cut);
}

std::string ServiceOutputTail::copy() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::string service_state_dir(std::string_view data_dir) { return store::join_path(data_dir, "tovrin-service"); }

std::string service_turns_dir(std::string_view data_dir) {
  return store::join_path(service_state_dir(data_dir), "turns");
}

core::Result<std::uint16_t> pick_free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail_errno(core::process::os_error_text(errno), errno);
  core::UniqueFd owned(fd);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 128) < 0) {
    return core::fail_errno(core::process::os_error_text(errno), errno);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    return core::fail_errno(core::process::os_error_text(errno), errno);
  }
  return ntohs(addr.sin_port);
}

core::Result<std::string> make_service_token() {
  std::array<unsigned char, 24> bytes{};
  if (!core::try_random_bytes(bytes)) return core::fail("system randomness");
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// One reading of the tables: true when the group holds every listener,
// false when they cannot be read, nothing when no listener shows or one is
// not the group's (worth reading again).
std::optional<bool> read_loopback_listener_holder(std::uint16_t port, pid_t pgid) {
  try {
    std::set<unsigned long> listeners;
    bool readable = false;
    collect_listeners("/proc/net/tcp", false, port, listeners, readable);
    collect_listeners("/proc/net/tcp6", true, port, listeners, readable);
    if (!readable) return false;
    if (listeners.empty()) return std::nullopt;
    const auto held = group_socket_inodes(pgid);
    if (std::ranges::all_of(listeners, [&](unsigned long inode) { return held.contains(inode); })) return true;
    return std::nullopt;
  } catch (const std::exception&) {
    // A table we cannot read proves nothing: the token stays with us.
    return false;
  }
}

}  // namespace

asio::awaitable<bool> loopback_listener_held_by_group(std::uint16_t port, pid_t pgid, core::BlockingPool& pool,
                                                      core::Clock& clock) {
  // The kernel prints these tables a page at a time, not as one snapshot,
  // and the group's descriptors are read one process at a time: while other
  // sockets and processes come and go, a line or a descriptor can be missed.
  // The caller knows the service listens, so a reading that does not show
  // its listener held by the group is taken again a few times before it
  // counts; a foreign listener that stays refuses.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) co_await clock.sleep_for(std::chrono::milliseconds(20) * attempt);
    const std::optional<bool> seen =
        co_await core::blocking(pool, [=] { return read_loopback_listener_holder(port, pgid); });
    if (seen) co_return *seen;
  }
  co_return false;
}

asio::awaitable<void> stop_service_child(core::process::Child& child, std::chrono::milliseconds grace,
                                         core::Clock& clock) {
  if (child.try_wait()) co_return;
  child.signal(SIGTERM);
  auto outcome = co_await (child.wait() || clock.sleep_for(grace));
  if (outcome.index() == 0) co_return;
  // The group, not the leader only: whatever the service started goes too.
  child.kill();
  co_await child.wait();
}

ServiceSupervisor::ServiceSupervisor(std::shared_ptr<const Layout> layout, std::string state_dir,
                                     ServiceTimings timings, const core::ServiceContext& context)
    : layout_(std::move(layout)),
      state_dir_(std::move(state_dir)),
      timings_(timings),
      clock_(context.clock),
      pool_(context.blocking),
      diag_(context.diag) {}

ServiceSupervisor::~ServiceSupervisor() = default;

asio::awaitable<std::expected<core::process::Child, ServiceSupervisor::LaunchFailure>>
ServiceSupervisor::launch_service_child(std::uint16_t port, const std::string& token, const std::string& agent_root,
                                        const std::string& state_dir) {
  core::Clock& clock = clock_;
  const std::string program = layout_->executable();
  core::process::Command command(program);
  command.arg("serve").arg("--host").arg("127.0.0.1").arg("--port").arg(std::to_string(port));
  command.env("TOVRIN_DASHBOARD_SESSION_TOKEN", token)
      .env("TOVRIN_HOME", agent_root)
      .env("OMBREL_SERVICE_STATE", state_dir)
      .env("PYTHONUNBUFFERED", "1")
      .env("PYTHONIOENCODING", "utf-8")
      .env("NO_COLOR", "1");
  command.cwd = agent_root;
  command.stdin_mode = core::process::StdinMode::kNull;
  command.stdout_mode = core::process::OutputMode::kPipe;
  command.stderr_mode = core::process::OutputMode::kPipe;
  command.own_process_group = true;
  auto spawned = core::process::spawn(command);
  if (!spawned) {
    co_return std::unexpected(LaunchFailure{
        "could not start Tovrin service (" + program + "): " + spawned.error().message, false});
  }
  auto child = std::move(*spawned);
  if (!child.stdout_pipe) co_return std::unexpected(LaunchFailure{"Tovrin service has no stdout", false});
  if (!child.stderr_pipe) co_return std::unexpected(LaunchFailure{"Tovrin service has no stderr", false});

  auto [ready_tx, ready_rx] = core::make_oneshot<bool>();
  auto [stderr_tx, stderr_rx] = core::make_oneshot<bool>();
  auto tail = std::make_shared<ServiceOutputTail>();
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, watch_service_stdout(std::move(child.stdout_pipe), std::move(ready_tx), tail),
                 asio::detached);
  asio::co_spawn(executor, relay_service_stderr(std::move(child.stderr_pipe), tail, std::move(stderr_tx), diag_),
                 asio::detached);

  auto ready = co_await (ready_rx.receive() || clock.sleep_for(timings_.ready));
  if (ready.index() == 0 && std::get<0>(ready)) co_return std::move(child);
  // Its output ended without the ready line: the service is gone.
  const bool ended = ready.index() == 0;
  co_await stop_service_child(child, timings_.stop_grace, clock_);
  // Its last words on stderr, which may still be on their way.
  co_await (stderr_rx.receive() || clock.sleep_for(timings_.stop_grace));
  const std::string output(core::trim(tail->copy()));
  const bool port_taken = ended && core::ascii_lower(output).find("address already in use") != std::string::npos;
  co_return std::unexpected(
      LaunchFailure{"Tovrin service did not start in " + whole_seconds(timings_.ready) + "s. " + output, port_taken});
}

asio::awaitable<ServiceStart> ServiceSupervisor::start() {
  auto permit = co_await lock_.acquire();
  if (slot_ && slot_->is_alive()) co_return slot_;
  if (slot_) {
    slot_->mark_dead();
    auto child_permit = co_await slot_->child_lock.acquire();
    if (slot_->child) {
      auto child = std::move(*slot_->child);
      slot_->child.reset();
      co_await stop_service_child(child, timings_.stop_grace, clock_);
    }
  }
  co_return co_await start_locked();
}

asio::awaitable<ServiceStart> ServiceSupervisor::start_locked() {
  core::Clock& clock = clock_;
  auto token = make_service_token();
  if (!token) co_return std::unexpected(token.error().message);

  const std::string& agent_root = layout_->root();
  const std::string& state_dir = state_dir_;
  // Turn files carry voice grants: the folders are private whatever the umask.
  co_await core::blocking(pool_, [&] {
    if (core::ensure_private_dir(state_dir)) (void)core::ensure_private_dir(std::filesystem::path(state_dir) / "turns");
  });
  auto plugin = co_await core::blocking(pool_, [&] { return write_service_plugin_files(agent_root); });
  if (!plugin) say(diag_, "plugin files: " + plugin.error().message);

  // The port is free when picked, but another process may bind it before
  // the service does; a service that ends saying so is started again on
  // another port.
  std::optional<core::process::Child> started;
  std::uint16_t port = 0;
  for (int attempt = 1; !started; ++attempt) {
    auto picked = pick_free_loopback_port();
    if (!picked) co_return std::unexpected("no free loopback port: " + picked.error().message);
    port = *picked;
    auto launched = co_await launch_service_child(port, *token, agent_root, state_dir);
    if (launched) {
      started.emplace(std::move(*launched));
    } else if (!launched.error().port_taken || attempt == kServicePortAttempts) {
      co_return std::unexpected(std::move(launched.error().message));
    } else {
      say(diag_, "port " + std::to_string(port) + " was taken before the service bound it; starting it on another port");
    }
  }
  core::process::Child& child = *started;
  const auto executor = co_await asio::this_coro::executor;

  // The token goes only to a listener of the process we started: anything
  // else could have taken the port between our pick and the child's bind.
  const pid_t group = child.pid();
  const std::uint16_t service_port = port;
  if (!co_await loopback_listener_held_by_group(service_port, group, pool_, clock_)) {
    co_await stop_service_child(child, timings_.stop_grace, clock_);
    co_return std::unexpected("could not connect to the Tovrin service: port " + std::to_string(service_port) +
                              " is not held by the started service");
  }

  http::WsClientOptions options;
  options.handshake_timeout = timings_.connect;
  auto socket = co_await http::WsClient::connect("127.0.0.1", service_port, "/api/ws?token=" + *token, options);
  if (!socket) {
    co_await stop_service_child(child, timings_.stop_grace, clock_);
    co_return std::unexpected("could not connect to the Tovrin service: " + socket.error().message);
  }

  auto connection = co_await start_service_client(std::move(*socket), clock_);
  auto service = connection.service;
  service->child.emplace(std::move(child));
  service->port = service_port;
  asio::co_spawn(executor, watch_service_exit(service, timings_.exit_poll, clock_, diag_), asio::detached);

  co_await (connection.gateway_ready.receive() || clock.sleep_for(timings_.gateway_ready));

  auto capabilities = co_await announce_service_capabilities(service, timings_.capabilities);
  if (!capabilities) {
    co_await stop_handle(service);
    co_return std::unexpected("Tovrin service refused this client: " + format_service_error(capabilities.error()));
  }
  co_await ensure_plugin_enabled(service, std::nullopt);
  say(diag_, "ready on 127.0.0.1:" + std::to_string(service_port));
  slot_ = service;
  co_return service;
}

asio::awaitable<void> ServiceSupervisor::stop_handle(TovrinServicePtr service) {
  service->mark_dead();
  auto permit = co_await service->child_lock.acquire();
  if (!service->child) co_return;
  auto child = std::move(*service->child);
  service->child.reset();
  co_await stop_service_child(child, timings_.stop_grace, clock_);
}

asio::awaitable<void> ServiceSupervisor::stop() {
  auto permit = co_await lock_.acquire();
  if (!slot_) co_return;
  auto service = std::move(slot_);
  slot_.reset();
  co_await stop_handle(service);
}

asio::awaitable<void> ServiceSupervisor::ensure_plugin_enabled(TovrinServicePtr service,
                                                               std::optional<std::string> profile) {
  const std::string key = profile ? *profile : std::string(kDefaultProfileName);
  {
    std::lock_guard lock(service->enabled_mutex);
    if (service->enabled_profiles.contains(key)) co_return;
  }
  const std::string agent_root = layout_->root();
  auto written = co_await core::blocking(pool_, [&]() -> core::Result<bool> {
    std::filesystem::path home = agent_root;
    if (profile) {
      // A profile name is one folder under "profiles", never a path.
      auto joined = core::safe_join(home / "profiles", *profile);
      if (!joined) return std::unexpected(joined.error());
      if (joined->parent_path() != home / "profiles") return core::fail("not a profile name: " + *profile);
      home = *joined;
    }
    return write_service_plugin_files(home);
  });
  if (!written) {
    say(diag_, "plugin files for " + key + ": " + written.error().message);
    co_return;
  }
  auto reply = co_await enable_service_plugin(service, profile, timings_.plugin_enable);
  if (!reply) {
    say(diag_, "enabling the plugin for " + key + ": " + format_service_error(reply.error()));
    co_return;
  }
  std::lock_guard lock(service->enabled_mutex);
  service->enabled_profiles.insert(key);
}

}  // namespace ombrel::tovrin
