// The activity audit's log reader, which walks a log backwards from its end,
// against a plain forward split of the same bytes: the same last lines in
// the same order. Every line kept then goes through both line parsers. The
// first byte picks the limit (1 to 8); the rest is the log.

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "core/files/fs.hpp"
#include "tasks/activity/activity_audit.hpp"

namespace {

std::vector<std::string> forward_tail(std::string_view text, std::size_t limit) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= ombrel::tasks::kAuditLineLimit && ombrel::core::is_valid_utf8(line)) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
  return lines;
}

}  // namespace

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  if (size == 0) return 0;
  static const int fd = ::memfd_create("audit-log", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  const std::size_t limit = data[0] % 8 + 1;
  const std::string_view log = fuzz::as_text(data + 1, size - 1);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, log.data(), log.size(), 0) == static_cast<ssize_t>(log.size()));

  const auto lines = tasks::read_activity_audit_log("/proc/self/fd/" + std::to_string(fd), limit, core::file_system());
  FUZZ_CHECK(lines == forward_tail(log, limit));
  for (const std::string& line : lines) {
    (void)tasks::parse_activity_audit_entries(line, tasks::ActivityAuditSource::activity_log);
    (void)tasks::parse_activity_audit_entries(line, tasks::ActivityAuditSource::agent_auth_log);
  }
  return 0;
}
