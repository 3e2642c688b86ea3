#include "store/logs/run_events.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <unordered_map>

#include "core/runtime/blocking.hpp"
#include "core/async/waiter.hpp"
#include "core/diag.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "json/reader.hpp"
#include "records/work/runs.hpp"
#include "redaction/json_redaction.hpp"
#include "store/app_store.hpp"
#include "store/files.hpp"
#include "store/paths.hpp"

namespace ombrel::store {

namespace {

bool is_safe_run_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::uint64_t highest_event_id(std::span<const records::ChatRunEvent> events) {
  std::uint64_t top = 0;
  for (const auto& e : events) top = std::max(top, e.event_id);
  return top;
}

// Containers on the deepest path of `v` (0 for a scalar).
int nesting_depth(const json::Value& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : v) deepest = std::max(deepest, nesting_depth(child));
  return deepest + 1;
}

}  // namespace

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

namespace {

std::string count_key(std::string_view log_path, std::string_view run_id) {
  std::string key(log_path);
  key.push_back('\0');
  key.append(run_id);
  return key;
}

// The highest event id of the run's own lines in its log.
std::uint64_t logged_count(std::string_view store_path, std::string_view run_id) {
  auto events = load_run_events(store_path, run_id);
  if (!events) return 0;
  std::uint64_t top = 0;
  for (const auto& e : *events) {
    if (e.run_id == run_id) top = std::max(top, e.event_id);
  }
  return top;
}

}  // namespace

std::shared_ptr<std::mutex> RunEventRegistry::file_lock(std::string_view store_path, std::string_view run_id) {
  std::lock_guard lock(locks_mutex_);
  auto [it, inserted] = locks_.try_emplace(run_events_log_path(store_path, run_id));
  if (inserted) it->second = std::make_shared<std::mutex>();
  return it->second;
}

std::uint64_t RunEventRegistry::synced_count(std::string_view store_path, std::string_view run_id) {
  const std::string key = count_key(run_events_log_path(store_path, run_id), run_id);
  std::lock_guard lock(counts_mutex_);
  if (auto it = counts_.find(key); it != counts_.end()) return it->second;
  // Read under the mutex, so concurrent first lookups cannot store
  // different counts.
  const std::uint64_t count = logged_count(store_path, run_id);
  counts_.emplace(key, count);
  return count;
}

std::optional<std::uint64_t> RunEventRegistry::known_synced_count(std::string_view store_path,
                                                                  std::string_view run_id) const {
  const std::string key = count_key(run_events_log_path(store_path, run_id), run_id);
  std::lock_guard lock(counts_mutex_);
  if (auto it = counts_.find(key); it != counts_.end()) return it->second;
  return std::nullopt;
}

void RunEventRegistry::record_synced(std::string_view store_path, std::string_view run_id, std::uint64_t event_id) {
  const std::string key = count_key(run_events_log_path(store_path, run_id), run_id);
  std::lock_guard lock(counts_mutex_);
  auto [it, inserted] = counts_.try_emplace(key, event_id);
  if (!inserted) it->second = std::max(it->second, event_id);
}

void RunEventRegistry::forget_synced(std::string_view store_path, std::string_view run_id) {
  const std::string key = count_key(run_events_log_path(store_path, run_id), run_id);
  std::lock_guard lock(counts_mutex_);
  counts_.erase(key);
}

void RunEventRegistry::forget_log(std::string_view log_path) {
  std::string prefix(log_path);
  prefix.push_back('\0');
  std::lock_guard lock(counts_mutex_);
  std::erase_if(counts_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

void RunEventRegistry::release_run(std::string_view store_path, std::string_view run_id) {
  const std::string path = run_events_log_path(store_path, run_id);
  {
    std::lock_guard lock(counts_mutex_);
    counts_.erase(count_key(path, run_id));
  }
  std::lock_guard lock(locks_mutex_);
  // Held elsewhere (an append in progress, or another run of the same file
  // about to append): it stays, and goes with the last release.
  if (auto it = locks_.find(path); it != locks_.end() && it->second.use_count() == 1) locks_.erase(it);
}

int RunEventRegistry::ensure_folder(const std::string& dir, bool again) {
  {
    std::lock_guard lock(folders_mutex_);
    if (!again && folders_.contains(dir)) return 0;
  }
  if (int err = create_private_dirs(dir, true)) return err;
  std::lock_guard lock(folders_mutex_);
  folders_.insert(dir);
  return 0;
}

std::size_t RunEventRegistry::lock_entries() const {
  std::lock_guard lock(locks_mutex_);
  return locks_.size();
}

std::size_t RunEventRegistry::count_entries() const {
  std::lock_guard lock(counts_mutex_);
  return counts_.size();
}

core::Result<std::string> encode_run_event_line(const records::ChatRunEvent& event) {
  // The line is one level deeper than the payload; a line nested beyond
  // what the reader takes would be written but never read back.
  if (nesting_depth(event.payload) >= json::kMaxDepth - 1) {
    return core::fail("run event " + std::to_string(event.event_id) + " cannot be encoded: payload nested deeper than " +
                          std::to_string(json::kMaxDepth - 2) + " levels",
                      core::ErrorCode::invalid_input);
  }
  try {
    records::ChatRunEvent copy = event;
    copy.payload = redaction::redact_json_strings(std::move(copy.payload), redaction::PathPolicy::Label);
    return json::to_text(copy);
  } catch (const std::exception& e) {
    return core::fail("run event " + std::to_string(event.event_id) + " cannot be encoded: " + e.what(),
                      core::ErrorCode::invalid_input);
  }
}

core::Result<void> append_run_event_lines(const std::string& path, std::span<const records::ChatRunEvent> events) {
  if (events.empty()) return {};
  std::string text;
  for (const auto& e : events) {
    auto line = encode_run_event_line(e);
    if (!line) return std::unexpected(std::move(line.error()));
    text += *line;
    text.push_back('\n');
  }
  core::AppendOptions options;
  options.mode = kPrivateFileMode;
  if (auto r = core::append_file(path, text, options); !r) {
    const core::Error& e = r.error();
    if (e.errno_value == 0) return std::unexpected(e);
    return core::fail(os_error_text(e.errno_value), e.code, e.errno_value);
  }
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

void prune_run_event_logs(RunEventRegistry& registry, std::string_view store_path, const core::Clock& clock) {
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
    registry.forget_log(join_path(dir, name));
  }
  ::closedir(d);
}

core::Result<std::size_t> append_run_events_durably(RunEventRegistry& registry, std::string_view store_path,
                                                    std::string_view run_id,
                                                    std::span<const records::ChatRunEvent> run_events) {
  auto file_lock = registry.file_lock(store_path, run_id);
  std::lock_guard lock(*file_lock);
  const std::uint64_t count = registry.synced_count(store_path, run_id);
  // Producers pass the run's events in id order, so what is above the count
  // is nearly always a suffix, written from where it lies; otherwise the
  // events above it are gathered in list order.
  std::vector<records::ChatRunEvent> gathered;
  std::span<const records::ChatRunEvent> selected = run_events;
  {
    std::size_t first = run_events.size();
    while (first > 0 && run_events[first - 1].event_id > count) --first;
    const bool suffix = std::none_of(run_events.begin(), run_events.begin() + static_cast<std::ptrdiff_t>(first),
                                     [&](const auto& e) { return e.event_id > count; });
    if (suffix) {
      selected = run_events.subspan(first);
    } else {
      for (const auto& e : run_events) {
        if (e.event_id > count) gathered.push_back(e);
      }
      selected = gathered;
    }
  }
  if (selected.empty()) return std::size_t{0};
  const std::string dir = run_events_dir(store_path);
  if (int err = registry.ensure_folder(dir)) return core::fail(os_error_text(err), core::error_code_for_errno(err), err);
  const std::string log = run_events_log_path(store_path, run_id);
  auto appended = append_run_event_lines(log, selected);
  if (!appended && appended.error().errno_value == ENOENT && registry.ensure_folder(dir, true) == 0) {
    // The folder went away since it was made.
    appended = append_run_event_lines(log, selected);
  }
  if (auto& r = appended; !r) {
    if (r.error().code == core::ErrorCode::invalid_input) {
      registry.diag().line("[chat-run-events] run '" + std::string(run_id) + "' events not appended: " +
                           r.error().message);
    }
    return std::unexpected(r.error());
  }
  registry.record_synced(store_path, run_id, highest_event_id(selected));
  return selected.size();
}

namespace {

// How long the group writer lingers for the next request of a burst, and
// the largest gap between requests that counts as one.
constexpr core::Clock::Duration kGroupLinger = std::chrono::microseconds(50);

}  // namespace

struct RunEventRegistry::GroupedAppend {
  std::string store_path;
  std::string run_id;
  std::vector<records::ChatRunEvent> events;
  std::optional<core::Result<std::size_t>> result;
  core::detail::WaiterPtr waiter;
};

void RunEventRegistry::enqueue_grouped(const std::shared_ptr<RunEventRegistry>& self,
                                       std::shared_ptr<GroupedAppend> append) {
  bool start_writer = false;
  {
    const core::Clock::MonoTime now = linger_clock_ != nullptr ? linger_clock_->mono_now() : core::Clock::MonoTime{};
    std::lock_guard lock(group_mutex_);
    group_queue_.push_back(std::move(append));
    if (linger_clock_ != nullptr) {
      group_arrival_gap_ = now - group_last_arrival_;
      group_last_arrival_ = now;
    }
    group_arrivals_.fetch_add(1, std::memory_order_release);
    start_writer = !group_writer_running_;
    group_writer_running_ = true;
  }
  group_arrival_.notify_one();
  if (!start_writer) return;
  try {
    pool_.submit([self] { self->run_group_writer(); });
  } catch (const std::exception& e) {
    std::vector<std::shared_ptr<GroupedAppend>> failed;
    {
      std::lock_guard lock(group_mutex_);
      failed.swap(group_queue_);
      group_writer_running_ = false;
    }
    const std::string text = std::string("blocking pool unavailable: ") + e.what();
    for (auto& a : failed) core::detail::wake_with(a->waiter, [&] { a->result = core::fail(text); });
  }
}

void RunEventRegistry::run_group_writer() {
  while (true) {
    std::vector<std::shared_ptr<GroupedAppend>> batch;
    std::uint64_t seen = 0;
    bool burst = false;
    {
      std::lock_guard lock(group_mutex_);
      if (group_queue_.empty()) {
        group_writer_running_ = false;
        return;
      }
      batch.swap(group_queue_);
      seen = group_arrivals_.load(std::memory_order_relaxed);
      burst = linger_clock_ != nullptr && group_arrival_gap_ <= kGroupLinger;
    }
    // The requests of one run, in the order the runs first appear.
    std::vector<std::vector<GroupedAppend*>> runs;
    std::unordered_map<std::string, std::size_t> run_index;
    for (auto& a : batch) {
      auto [it, inserted] = run_index.try_emplace(count_key(a->store_path, a->run_id), runs.size());
      if (inserted) runs.emplace_back();
      runs[it->second].push_back(a.get());
    }
    for (auto& requests : runs) {
      GroupedAppend& first = *requests.front();
      core::Result<std::size_t> written = std::size_t{0};
      try {
        if (requests.size() == 1) {
          written = append_run_events_durably(*this, first.store_path, first.run_id, first.events);
        } else {
          // Each request is a suffix of the run's stored events as its
          // producer saw them: together, in id order and once each, they
          // are what the producers would have appended one by one.
          std::vector<records::ChatRunEvent> merged;
          for (GroupedAppend* a : requests) {
            for (auto& e : a->events) merged.push_back(std::move(e));
          }
          // Two requests holding one id hold the same event: which copy
          // stays does not matter, so the sort need not be stable.
          std::sort(merged.begin(), merged.end(),
                    [](const auto& a, const auto& b) { return a.event_id < b.event_id; });
          merged.erase(std::unique(merged.begin(), merged.end(),
                                   [](const auto& a, const auto& b) { return a.event_id == b.event_id; }),
                       merged.end());
          written = append_run_events_durably(*this, first.store_path, first.run_id, merged);
        }
      } catch (const std::exception& e) {
        written = core::fail(e.what());
      }
      // A producer that stopped waiting does not hear the outcome; what was
      // written stays written.
      for (GroupedAppend* a : requests) core::detail::wake_with(a->waiter, [&] { a->result = written; });
    }
    // In a burst the next request is usually on its way: waiting for it
    // briefly here is cheaper than waking a pool thread for it. Outside a
    // burst the job ends at once.
    if (burst) {
      std::unique_lock lock(group_mutex_);
      (void)linger_clock_->wait_until(group_arrival_, lock, linger_clock_->mono_now() + kGroupLinger,
                                      [&] { return group_arrivals_.load(std::memory_order_acquire) != seen; });
    }
  }
}

boost::asio::awaitable<core::Result<std::size_t>> append_run_events_grouped(std::shared_ptr<RunEventRegistry> registry,
                                                                           std::string store_path, std::string run_id,
                                                                           std::vector<records::ChatRunEvent> events) {
  auto append = std::make_shared<RunEventRegistry::GroupedAppend>();
  append->store_path = std::move(store_path);
  append->run_id = std::move(run_id);
  append->events = std::move(events);
  auto park = [&](const core::detail::WaiterPtr& waiter) {
    append->waiter = waiter;
    registry->enqueue_grouped(registry, append);
  };
  co_await core::detail::suspend_with(park);
  if (!append->result) co_return core::fail("run event append ended without an outcome");
  co_return std::move(*append->result);
}

boost::asio::awaitable<core::Result<std::size_t>> sync_run_events_to_log(StoreHandle store,
                                                                         std::shared_ptr<RunEventRegistry> registry,
                                                                         std::string store_path, std::string run_id) {
  // A first lookup reads the log, so it runs on the pool. The count only
  // grows meanwhile, so what is copied below is a superset of what the
  // append under the file's mutex will select.
  const std::uint64_t seen = co_await core::blocking(
      registry->pool(), [registry, store_path, run_id] { return registry->synced_count(store_path, run_id); });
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
  core::BlockingPool& pool = registry->pool();
  co_return co_await core::blocking(pool, [registry = std::move(registry), store_path = std::move(store_path),
                                           run_id = std::move(run_id),
                                           pending = std::move(pending)]() -> core::Result<std::size_t> {
    return append_run_events_durably(*registry, store_path, run_id, pending);
  });
}

}  // namespace ombrel::store
