#include "brokers/owner/listener.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace ombrel::brokers {

namespace {

using Refusal = std::unexpected<std::string_view>;

// Before the bind: whatever is at the name must be provably our own dead
// socket, which is then removed and its record cleared.
std::expected<void, std::string_view> clear_leftover_socket(const OwnerBrokerState& state, int dir_fd,
                                                            const std::string& name, int lock_fd) {
  auto seen = stat_socket_path(dir_fd, name);
  if (!seen) return Refusal(seen.error());
  if (!*seen) return {};
  const SocketIdentity entry = **seen;
  if (!entry.is_socket() || entry.owner != ::geteuid() || entry.group != state.socket_group_gid) {
    return Refusal("socket path is occupied by an untrusted entry");
  }
  const auto record = read_admission_record(lock_fd);
  if (!record || !record->names(entry)) return Refusal("socket path is not owned by this broker admission lock");
  const auto liveness = probe_broker_socket(state.socket_path);
  if (!liveness) return Refusal("socket liveness could not be established safely");
  if (*liveness == Liveness::live) return Refusal("socket path is already served by a live listener");
  auto again = stat_socket_path(dir_fd, name);
  if (!again) return Refusal(again.error());
  if (!*again || !(*again)->same_file(entry) || !(*again)->is_socket() || (*again)->owner != ::geteuid() ||
      (*again)->group != state.socket_group_gid) {
    return Refusal("socket path changed during stale validation");
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return Refusal("verified stale socket cleanup failed");
  return clear_admission_record(lock_fd);
}

// After the bind: the bound socket is ours, of the configured group and mode
// 0660. The mode is set only after a no-follow look has shown a socket
// (there is no no-follow chmod here); the final look catches a swap.
std::expected<SocketIdentity, std::string_view> secure_bound_socket(const OwnerBrokerState& state, int dir_fd,
                                                                    const std::string& name) {
  auto bound = stat_socket_path(dir_fd, name);
  if (!bound) return Refusal(bound.error());
  if (!*bound) return Refusal("bound socket validation failed");
  const SocketIdentity first = **bound;
  if (!first.is_socket() || first.owner != ::geteuid()) {
    remove_socket_if_same(dir_fd, name, first);
    return Refusal("bound socket failed ownership validation");
  }
  if (::fchownat(dir_fd, name.c_str(), static_cast<uid_t>(-1), state.socket_group_gid, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fchmodat(dir_fd, name.c_str(), 0660, 0) != 0) {
    remove_socket_if_same(dir_fd, name, first);
    return Refusal("socket ownership or mode setup failed");
  }
  auto checked = stat_socket_path(dir_fd, name);
  if (!checked) return Refusal(checked.error());
  if (!*checked) return Refusal("bound socket validation failed");
  const SocketIdentity last = **checked;
  if (last.device != first.device || last.inode != first.inode || !last.is_socket() || last.owner != ::geteuid() ||
      last.group != state.socket_group_gid || last.permissions != 0660) {
    remove_socket_if_same(dir_fd, name, first);
    return Refusal("bound socket failed ownership validation");
  }
  return last;
}

// The lock file, safe and exclusively ours, and its duplicate.
std::expected<std::pair<core::UniqueFd, core::UniqueFd>, std::string_view> take_admission_lock(int dir_fd) {
  core::UniqueFd lock(::openat(dir_fd, std::string(kAdmissionLockName).c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return Refusal("broker admission lock is unavailable");
  struct stat st{};
  if (::fstat(lock.get(), &st) != 0) return Refusal("broker admission lock is unavailable");
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0077) != 0 || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return Refusal("broker admission lock is unsafe");
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return Refusal("socket path is already owned by another broker");
  core::UniqueFd dup(::fcntl(lock.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup) return Refusal("broker admission lock clone failed");
  return std::pair{std::move(lock), std::move(dup)};
}

}  // namespace

void release_owner_broker_listener(ListenerParts& parts) {
  std::lock_guard lock(parts.mutex);
  if (parts.released) return;
  parts.released = true;
  if (parts.acceptor) {
    boost::system::error_code ignored;
    parts.acceptor->close(ignored);
    parts.acceptor.reset();
  }
  remove_socket_if_same(parts.dir_fd.get(), parts.name, parts.identity);
  if (const auto record = read_admission_record(parts.lock_fd.get()); record && record->names(parts.identity)) {
    (void)clear_admission_record(parts.lock_fd.get());
  }
  parts.dir_fd.reset();
  parts.name.clear();
  parts.lock_dup.reset();
  parts.lock_fd.reset();
}

ListenerGuard::ListenerGuard(std::unique_ptr<BrokerAcceptor> acceptor, core::UniqueFd dir_fd, std::string name,
                             core::UniqueFd lock_fd, core::UniqueFd lock_dup, SocketIdentity identity)
    : parts_(std::make_shared<ListenerParts>()) {
  parts_->acceptor = std::move(acceptor);
  parts_->dir_fd = std::move(dir_fd);
  parts_->name = std::move(name);
  parts_->lock_fd = std::move(lock_fd);
  parts_->lock_dup = std::move(lock_dup);
  parts_->identity = identity;
}

ListenerGuard::~ListenerGuard() {
  if (parts_) release();
}

std::expected<SplitSocketPath, std::string_view> split_socket_path(const std::string& socket_path) {
  const auto slash = socket_path.rfind('/');
  if (slash == std::string::npos || socket_path.find_first_not_of('/') == std::string::npos) {
    return Refusal("socket path needs a parent");
  }
  SplitSocketPath split{socket_path.substr(0, slash == 0 ? 1 : slash), socket_path.substr(slash + 1)};
  if (split.name.empty() || split.name == "." || split.name == "..") return Refusal("socket path needs a file name");
  if (split.directory.find('\0') != std::string::npos) return Refusal("invalid socket directory");
  if (split.name.find('\0') != std::string::npos) return Refusal("invalid socket name");
  return split;
}

std::expected<ListenerGuard, std::string_view> set_up_owner_broker_listener(
    const OwnerBrokerState& state, const boost::asio::any_io_executor& executor) {
  auto split = split_socket_path(state.socket_path);
  if (!split) return Refusal(split.error());
  core::UniqueFd dir(::open(split->directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Refusal("socket directory is unavailable");
  auto lock = take_admission_lock(dir.get());
  if (!lock) return Refusal(lock.error());
  if (auto cleared = clear_leftover_socket(state, dir.get(), split->name, lock->first.get()); !cleared) {
    return Refusal(cleared.error());
  }
  auto bound = bind_owner_broker_socket(state.socket_path);
  if (!bound) return Refusal("socket bind failed");
  core::UniqueFd listener(*bound);
  auto identity = secure_bound_socket(state, dir.get(), split->name);
  if (!identity) return Refusal(identity.error());
  if (auto recorded = write_admission_record(lock->first.get(), *identity); !recorded) {
    remove_socket_if_same(dir.get(), split->name, *identity);
    return Refusal(recorded.error());
  }
  // From here a failure leaves the socket and its record: the next start
  // finds them stale and replaces them.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Refusal("socket nonblocking setup failed");
  }
  auto acceptor = std::make_unique<BrokerAcceptor>(executor);
  boost::system::error_code ec;
  acceptor->assign(boost::asio::local::stream_protocol(), listener.get(), ec);
  if (ec) return Refusal("socket runtime adoption failed");
  listener.release();
  return ListenerGuard(std::move(acceptor), std::move(dir), std::move(split->name), std::move(lock->first),
                       std::move(lock->second), *identity);
}

}  // namespace ombrel::brokers
