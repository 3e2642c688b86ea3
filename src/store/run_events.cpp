#include "store/run_events.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <unordered_map>

#include "core/blocking.hpp"
#include "core/text.hpp"
#include "redaction/json_redaction.hpp"
#include "store/files.hpp"
#include "store/paths.hpp"

namespace ombrel::store {

namespace {

struct LockRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks;
};

struct SyncedRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint64_t> counts;
};

// Never destroyed: appends may still run on pool threads while the process
// exits.
LockRegistry& lock_registry() {
  static auto* r = new LockRegistry;
  return *r;
}

SyncedRegistry& synced_registry() {
  static auto* r = new SyncedRegistry;
  return *r;
}

bool is_safe_run_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::uint64_t highest_event_id(std::span<const records::ChatRunEvent> events) {
  std::uint64_t top = 0;
  for (const auto& e : events) top = std::max(top, e.event_id);
  return top;
}

}  // namespace

std::string run_events_dir(std::string_view store_path) { return store_sibling(store_path, kRunEventsDirName); }

std::string run_events_file_name(std::string_view run_id) {
  std::string safe;
  safe.reserve(run_id.size());
  std::size_t i = 0;
  while (i < run_id.size()) {
    const core::Utf8Step step = core::utf8_decode_at(run_id, i);
    if (step.valid && is_safe_run_char(step.scalar)) {
      safe.push_back(run_id[i]);
    } else {
      safe.push_back('_');
    }
    i += step.length;
  }
  if (safe.empty() || safe == "." || safe == "..") safe = "invalid-run-id";
  safe += ".jsonl";
  return safe;
}

std::string run_events_log_path(std::string_view store_path, std::string_view run_id) {
  return join_path(run_events_dir(store_path), run_events_file_name(run_id));
}

std::shared_ptr<std::mutex> run_events_file_lock(std::string_view run_id) {
  auto& reg = lock_registry();
  std::lock_guard lock(reg.mutex);
  auto [it, inserted] = reg.locks.try_emplace(std::string(run_id));
  if (inserted) it->second = std::make_shared<std::mutex>();
  return it->second;
}

std::uint64_t run_events_synced_count(std::string_view store_path, std::string_view run_id) {
  auto& reg = synced_registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.counts.find(std::string(run_id)); it != reg.counts.end()) return it->second;
  // Read under the registry's mutex, so concurrent first lookups cannot
  // store different counts.
  std::uint64_t count = 0;
  if (auto events = load_run_events(store_path, run_id)) count = highest_event_id(*events);
  reg.counts.emplace(std::string(run_id), count);
  return count;
}

void record_run_events_synced(std::string_view run_id, std::uint64_t event_id) {
  auto& reg = synced_registry();
  std::lock_guard lock(reg.mutex);
  auto [it, inserted] = reg.counts.try_emplace(std::string(run_id), event_id);
  if (!inserted) it->second = std::max(it->second, event_id);
}

void forget_run_events_synced(std::string_view run_id) {
  auto& reg = synced_registry();
  std::lock_guard lock(reg.mutex);
  reg.counts.erase(std::string(run_id));
}

std::string encode_run_event_line(const records::ChatRunEvent& event) {
  try {
    records::ChatRunEvent copy = event;
    copy.payload = redaction::redact_json_strings(std::move(copy.payload), redaction::PathPolicy::Label);
    return json::to_text(copy);
  } catch (const std::exception&) {
    return "{}";
  }
}

core::Result<void> append_run_event_lines(const std::string& path, std::span<const records::ChatRunEvent> events) {
  if (events.empty()) return {};
  std::string text;
  for (const auto& e : events) {
    text += encode_run_event_line(e);
    text.push_back('\n');
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return core::fail(os_error_text(errno));
  // A log left by an older version with a wider mode is tightened too.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kPrivateFileMode) {
    (void)::fchmod(fd, kPrivateFileMode);
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return core::fail(os_error_text(err));
    }
    if (n == 0) {
      ::close(fd);
      return core::fail("failed to write whole buffer");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return core::fail(os_error_text(errno));
  return {};
}

std::vector<records::ChatRunEvent> parse_run_event_lines(std::string_view text) {
  std::vector<records::ChatRunEvent> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = next;
    if (core::trim(line).empty()) continue;
    if (auto event = json::from_text<records::ChatRunEvent>(line)) out.push_back(std::move(*event));
  }
  return out;
}

core::Result<std::vector<records::ChatRunEvent>> load_run_events(std::string_view store_path, std::string_view run_id) {
  const std::string path = run_events_log_path(store_path, run_id);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::vector<records::ChatRunEvent>{};
  auto text = read_whole_file(path);
  if (!text) return core::fail(os_error_text(text.error()));
  if (!core::is_valid_utf8(*text)) return core::fail("stream did not contain valid UTF-8");
  return parse_run_event_lines(*text);
}

void prune_run_event_logs(std::string_view store_path, const core::Clock& clock) {
  const std::string dir = run_events_dir(store_path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  using namespace std::chrono;
  const auto now = time_point_cast<nanoseconds>(clock.wall_now());
  // Leaving the clock's range deletes nothing.
  if (now.time_since_epoch() < nanoseconds::min() + seconds(kRunEventRetentionSeconds)) {
    ::closedir(d);
    return;
  }
  const auto cutoff = now - seconds(kRunEventRetentionSeconds);
  const int dfd = ::dirfd(d);
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") continue;
    if (name.substr(dot + 1) != "jsonl") continue;
    struct stat st{};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto mtime = system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    if (!(time_point_cast<nanoseconds>(mtime) < cutoff)) continue;
    if (::unlinkat(dfd, entry->d_name, 0) != 0) continue;
    const std::string_view stem = name.substr(0, dot);
    if (core::is_valid_utf8(stem)) forget_run_events_synced(stem);
  }
  ::closedir(d);
}

core::Result<std::size_t> append_run_events_durably(std::string_view store_path, std::string_view run_id,
                                                    std::span<const records::ChatRunEvent> run_events) {
  auto run_lock = run_events_file_lock(run_id);
  std::lock_guard lock(*run_lock);
  const std::uint64_t count = run_events_synced_count(store_path, run_id);
  std::vector<records::ChatRunEvent> selected;
  for (const auto& e : run_events) {
    if (e.event_id > count) selected.push_back(e);
  }
  if (selected.empty()) return std::size_t{0};
  const std::string dir = run_events_dir(store_path);
  if (int err = create_private_dirs(dir, true)) return core::fail(os_error_text(err));
  if (auto r = append_run_event_lines(run_events_log_path(store_path, run_id), selected); !r) {
    return std::unexpected(r.error());
  }
  record_run_events_synced(run_id, highest_event_id(selected));
  return selected.size();
}

boost::asio::awaitable<core::Result<std::size_t>> sync_run_events_to_log(StoreHandle store, std::string store_path,
                                                                         std::string run_id) {
  // A first lookup reads the log, so it runs on the pool. The count only
  // grows meanwhile, so what is copied below is a superset of what the
  // append under the run's mutex will select.
  const std::uint64_t seen =
      co_await core::blocking([store_path, run_id] { return run_events_synced_count(store_path, run_id); });
  std::vector<records::ChatRunEvent> pending;
  {
    auto view = co_await store->read();
    if (auto it = view->chat_run_events.find(run_id); it != view->chat_run_events.end()) {
      for (const auto& e : it->second) {
        if (e.event_id > seen) pending.push_back(e);
      }
    }
  }
  if (pending.empty()) co_return std::size_t{0};
  // Captured by value: the job runs to completion even when this coroutine
  // is torn down meanwhile.
  co_return co_await core::blocking([store_path = std::move(store_path), run_id = std::move(run_id),
                                     pending = std::move(pending)]() -> core::Result<std::size_t> {
    return append_run_events_durably(store_path, run_id, pending);
  });
}

}  // namespace ombrel::store
