#include "core/process/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <memory>

namespace ombrel::core::process {

namespace {

// /proc files report a size of 0 and are read in one go; a stat line is far
// below a page.
std::optional<std::string> read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer;
  while (out.size() < 64 * 1024) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) out.clear();
      break;
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.empty()) return std::nullopt;
  return out;
}

template <class T>
std::optional<T> whole(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::vector<std::string_view>> proc_stat_fields(std::string_view stat_text) {
  const auto end_of_name = stat_text.rfind(") ");
  if (end_of_name == std::string_view::npos) return std::nullopt;
  const std::string_view rest = stat_text.substr(end_of_name + 2);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  return fields;
}

std::optional<ProcStat> parse_proc_stat(std::string_view stat_text) {
  auto fields = proc_stat_fields(stat_text);
  if (!fields || fields->size() < 20 || (*fields)[0].size() != 1) return std::nullopt;
  auto ppid = whole<pid_t>((*fields)[1]);
  auto pgrp = whole<pid_t>((*fields)[2]);
  auto session = whole<pid_t>((*fields)[3]);
  auto start = whole<std::uint64_t>((*fields)[19]);
  if (!ppid || !pgrp || !session || !start) return std::nullopt;
  return ProcStat{(*fields)[0][0], *ppid, *pgrp, *session, *start};
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  auto text = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

std::optional<ProcessIdentity> read_process_identity(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto stat = read_proc_stat(pid);
  if (!stat || stat->state == 'Z') return std::nullopt;
  std::array<char, 4096> target;
  const ssize_t n = ::readlink((base + "/exe").c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  // Read again: the number must still name the process whose executable
  // was just read.
  auto again = read_proc_stat(pid);
  if (!again || again->start_ticks != stat->start_ticks) return std::nullopt;
  return ProcessIdentity{pid, stat->pgrp, stat->session, stat->start_ticks,
                         std::string(target.data(), static_cast<std::size_t>(n))};
}

std::vector<std::pair<pid_t, ProcStat>> list_processes() {
  std::vector<std::pair<pid_t, ProcStat>> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  if (!dir) return out;
  while (auto* entry = ::readdir(dir.get())) {
    auto pid = whole<pid_t>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    if (auto stat = read_proc_stat(*pid)) out.emplace_back(*pid, *stat);
  }
  return out;
}

std::string boot_id() {
  auto text = read_small("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  return *text;
}

}  // namespace ombrel::core::process
