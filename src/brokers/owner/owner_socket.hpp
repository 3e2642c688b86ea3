#pragma once

// The owner broker's socket file and its admission lock, at the level of
// single file operations: every look at, change of or removal of the socket
// name goes through the socket directory's descriptor and never follows a
// link, so a name swapped for a link elsewhere is never trusted or touched.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel::brokers {

// The socket file as a no-follow status query saw it.
struct SocketIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;
  mode_t type = 0;  // the S_IFMT bits
  uid_t owner = 0;
  gid_t group = 0;
  mode_t permissions = 0;  // the 07777 bits

  bool is_socket() const;
  // Same device, inode and change time: the same file, unchanged.
  bool same_file(const SocketIdentity& other) const;
};

// The four numbers of an admission record.
struct AdmissionRecord {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_sec = 0;
  std::int64_t ctime_nsec = 0;

  bool names(const SocketIdentity& identity) const;
  bool operator==(const AdmissionRecord&) const = default;
};

inline constexpr std::string_view kAdmissionLockName = ".tvo-account-broker.lock";
// Longer paths do not fit the address this service promises to bind.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// Nothing when the name does not exist; else its identity or
// "socket path metadata is unavailable".
std::expected<std::optional<SocketIdentity>, std::string_view> stat_socket_path(int dir_fd, const std::string& name);

// The text of an admission record, parsed; nothing for anything else.
std::optional<AdmissionRecord> parse_admission_record(std::string_view bytes);
// At most 96 bytes from offset 0 of the lock file, parsed.
std::optional<AdmissionRecord> read_admission_record(int lock_fd);
// Replaces the lock file's content with the record of `identity`, flushed.
std::expected<void, std::string_view> write_admission_record(int lock_fd, const SocketIdentity& identity);
// Empties the lock file, flushed.
std::expected<void, std::string_view> clear_admission_record(int lock_fd);

// Removes the name only while it is still exactly the socket `identity`
// describes and ours; anything else, errors included, leaves it alone.
void remove_socket_if_same(int dir_fd, const std::string& name, const SocketIdentity& identity);

enum class Liveness { live, stale };
// Whether something accepts connections at `socket_path`; an error text when
// the attempt could not be made.
std::expected<Liveness, std::string> probe_broker_socket(const std::string& socket_path);

// A close-on-exec Unix stream socket bound to `socket_path` and listening
// with the system's largest backlog; the descriptor or the errno.
std::expected<int, int> bind_owner_broker_socket(const std::string& socket_path);

}  // namespace ombrel::brokers
