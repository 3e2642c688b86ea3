#include "brokers/owner/owner_socket.hpp"

#include "core/text/text.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ombrel::brokers {

namespace {

constexpr std::size_t kMaxRecordBytes = 96;

SocketIdentity identity_of(const struct stat& st) {
  return SocketIdentity{.device = static_cast<std::uint64_t>(st.st_dev),
                        .inode = static_cast<std::uint64_t>(st.st_ino),
                        .ctime_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec),
                        .ctime_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec),
                        .type = static_cast<mode_t>(st.st_mode & S_IFMT),
                        .owner = st.st_uid,
                        .group = st.st_gid,
                        .permissions = static_cast<mode_t>(st.st_mode & 07777)};
}

// A decimal number as the record writes it, with the sign rules of each
// field: the unsigned ones take only an optional "+".
template <class T>
bool parse_field(std::string_view text, T& out) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool fill_address(const std::string& socket_path, sockaddr_un& address, socklen_t& length) {
  if (socket_path.size() > kMaxSocketPathBytes) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size() + 1);
  return true;
}

}  // namespace

bool SocketIdentity::is_socket() const { return type == S_IFSOCK; }

bool SocketIdentity::same_file(const SocketIdentity& other) const {
  return device == other.device && inode == other.inode && ctime_sec == other.ctime_sec &&
         ctime_nsec == other.ctime_nsec;
}

bool AdmissionRecord::names(const SocketIdentity& identity) const {
  return device == identity.device && inode == identity.inode && ctime_sec == identity.ctime_sec &&
         ctime_nsec == identity.ctime_nsec;
}

std::expected<std::optional<SocketIdentity>, std::string_view> stat_socket_path(int dir_fd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<SocketIdentity>();
    return std::unexpected(std::string_view("socket path metadata is unavailable"));
  }
  return identity_of(st);
}

std::optional<AdmissionRecord> parse_admission_record(std::string_view bytes) {
  if (bytes.size() > kMaxRecordBytes || !core::is_valid_utf8(bytes)) return std::nullopt;
  std::string_view text = core::trim(bytes);
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    const auto colon = text.find(':');
    if ((colon == std::string_view::npos) != (i == 3)) return std::nullopt;
    fields[i] = text.substr(0, colon);
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  }
  AdmissionRecord record;
  if (!parse_field(fields[0], record.device) || !parse_field(fields[1], record.inode) ||
      !parse_field(fields[2], record.ctime_sec) || !parse_field(fields[3], record.ctime_nsec)) {
    return std::nullopt;
  }
  return record;
}

std::optional<AdmissionRecord> read_admission_record(int lock_fd) {
  char buffer[kMaxRecordBytes];
  const ssize_t n = ::pread(lock_fd, buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  return parse_admission_record(std::string_view(buffer, static_cast<std::size_t>(n)));
}

std::expected<void, std::string_view> write_admission_record(int lock_fd, const SocketIdentity& identity) {
  const std::string text = std::to_string(identity.device) + ":" + std::to_string(identity.inode) + ":" +
                           std::to_string(identity.ctime_sec) + ":" + std::to_string(identity.ctime_nsec) + "\n";
  if (::ftruncate(lock_fd, 0) != 0 ||
      ::pwrite(lock_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) || ::fsync(lock_fd) != 0) {
    return std::unexpected(std::string_view("broker admission lock record failed"));
  }
  return {};
}

std::expected<void, std::string_view> clear_admission_record(int lock_fd) {
  if (::ftruncate(lock_fd, 0) != 0 || ::fsync(lock_fd) != 0) {
    return std::unexpected(std::string_view("broker admission lock clear failed"));
  }
  return {};
}

void remove_socket_if_same(int dir_fd, const std::string& name, const SocketIdentity& identity) {
  const auto now = stat_socket_path(dir_fd, name);
  if (!now || !*now) return;
  const SocketIdentity& seen = **now;
  if (!seen.is_socket() || seen.owner != ::geteuid() || !seen.same_file(identity)) return;
  ::unlinkat(dir_fd, name.c_str(), 0);
}

std::expected<Liveness, std::string> probe_broker_socket(const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  sockaddr_un address;
  socklen_t length = 0;
  if (!fill_address(socket_path, address, length)) {
    ::close(fd);
    return std::unexpected(std::string("socket path too long"));
  }
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  // A full backlog answers "would block": someone is there, just busy.
  if (rc == 0 || error == EAGAIN || error == EINPROGRESS || error == EALREADY || error == EISCONN) {
    return Liveness::live;
  }
  if (error == ENOENT || error == ECONNREFUSED) return Liveness::stale;
  return std::unexpected(std::string(std::strerror(error)));
}

std::expected<int, int> bind_owner_broker_socket(const std::string& socket_path) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!fill_address(socket_path, address, length)) return std::unexpected(ENAMETOOLONG);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

}  // namespace ombrel::brokers
