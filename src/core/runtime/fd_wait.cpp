#include "core/runtime/fd_wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/process/spawn.hpp"

namespace ombrel::core {

Result<std::shared_ptr<WakeSignal>> WakeSignal::make() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    return fail(process::os_error_text(err), ErrorCode::io, err);
  }
  return std::shared_ptr<WakeSignal>(new WakeSignal(UniqueFd(fd)));
}

void WakeSignal::raise() {
  if (raised_.exchange(true)) return;
  // Never read back, so the descriptor stays readable for every later poll.
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_.get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

FdReady wait_readable(int fd, const WakeSignal& wake) {
  for (;;) {
    if (wake.raised()) return FdReady::woken;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return FdReady::failed;
    }
    if (fds[1].revents != 0 || wake.raised()) return FdReady::woken;
    if (fds[0].revents & POLLNVAL) return FdReady::failed;
    if (fds[0].revents != 0) return FdReady::readable;
  }
}

}  // namespace ombrel::core
