#include "store/logs/child_ledger.hpp"

#include <csignal>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/process/groups.hpp"
#include "core/process/proc.hpp"
#include "json/codec.hpp"

namespace ombrel::store {

namespace fs = std::filesystem;
using core::process::ProcessIdentity;

namespace {

constexpr std::size_t kRecordCap = 64 * 1024;

std::string record_name(const ProcessIdentity& child) {
  return std::to_string(child.pid) + "-" + std::to_string(child.start_ticks) + ".json";
}

struct Record {
  pid_t pid = -1;
  pid_t pgid = -1;
  pid_t sid = -1;
  std::uint64_t start_ticks = 0;
  std::string exe;
  std::string boot_id;
};

// An integer member that fits T; a fraction or a number out of T's range is
// no record of ours (and converting it would not be defined).
template <typename T>
std::optional<T> integer_member(const json::Value& record, const char* name) {
  const json::Value& v = record.at(name);
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  }
  return std::nullopt;
}

std::optional<Record> parse_record(std::string_view text) {
  const json::Value value = json::Value::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  Record r;
  try {
    const auto pid = integer_member<pid_t>(value, "pid");
    const auto pgid = integer_member<pid_t>(value, "pgid");
    const auto sid = integer_member<pid_t>(value, "sid");
    const auto start_ticks = integer_member<std::uint64_t>(value, "start_ticks");
    if (!pid || !pgid || !sid || !start_ticks) return std::nullopt;
    r.pid = *pid;
    r.pgid = *pgid;
    r.sid = *sid;
    r.start_ticks = *start_ticks;
    r.exe = value.at("exe").get<std::string>();
    r.boot_id = value.at("boot_id").get<std::string>();
  } catch (const json::Value::exception&) {
    return std::nullopt;
  }
  // Only groups the service made: a child leads its own.
  if (r.pid <= 1 || r.pgid != r.pid || r.boot_id.empty()) return std::nullopt;
  return r;
}

// The group the record names, when it is still the child's: its leader as
// recorded, or, the leader gone, members of its session that started after
// it (the number of a group stays taken while a member lives, so such
// members are the ones it left).
bool still_the_childs_group(const Record& r, const std::vector<std::pair<pid_t, core::process::ProcStat>>& processes) {
  if (auto leader = core::process::read_proc_stat(r.pid)) {
    if (leader->start_ticks != r.start_ticks) return false;
    if (leader->state != 'Z') {
      auto identity = core::process::read_process_identity(r.pid);
      return identity && identity->start_ticks == r.start_ticks && identity->exe == r.exe &&
             identity->pgid == r.pgid && identity->sid == r.sid;
    }
  }
  // With the leader gone, a member is known by its group, its session and a
  // start after the leader's. A child that led a session of its own cannot
  // be told apart this way from a later session whose leader got the same
  // number, so its members are left alone.
  if (r.sid == r.pgid) return false;
  for (const auto& [pid, stat] : processes) {
    if (stat.pgrp == r.pgid && stat.session == r.sid && stat.state != 'Z' && stat.start_ticks >= r.start_ticks) {
      return true;
    }
  }
  return false;
}

}  // namespace

ChildLedger::ChildLedger(fs::path folder, core::BlockingPool& pool)
    : folder_(std::move(folder)), pool_(pool), boot_id_(core::process::boot_id()) {
  (void)core::ensure_private_dir(folder_);
}

void ChildLedger::started(const ProcessIdentity& child) {
  // Without the boot a record could name a process of a later boot.
  if (boot_id_.empty()) return;
  json::Value record = json::Value::object();
  record["pid"] = child.pid;
  record["pgid"] = child.pgid;
  record["sid"] = child.sid;
  record["start_ticks"] = child.start_ticks;
  record["exe"] = child.exe;
  record["boot_id"] = boot_id_;
  queue(record_name(child), record.dump());
}

void ChildLedger::ended(const ProcessIdentity& child) { queue(record_name(child), std::nullopt); }

void ChildLedger::queue(std::string name, std::optional<std::string> text) {
  {
    std::lock_guard lock(queue_->mutex);
    auto [at, fresh] = queue_->pending.try_emplace(name, text);
    if (!fresh) {
      // A start still queued and its end meet: nothing was written yet.
      if (!text && at->second) {
        queue_->pending.erase(at);
      } else {
        at->second = std::move(text);
      }
    }
    if (queue_->draining) return;
    queue_->draining = true;
  }
  try {
    pool_.submit([queue = queue_, folder = folder_] { drain(queue, folder); });
  } catch (...) {
    // No pool any more: the process is ending, and the caller can wait.
    drain(queue_, folder_);
  }
}

void ChildLedger::drain(const std::shared_ptr<Queue>& queue, const fs::path& folder) {
  while (true) {
    std::map<std::string, std::optional<std::string>> batch;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->pending.empty()) {
        queue->draining = false;
        queue->idle.notify_all();
        return;
      }
      batch.swap(queue->pending);
    }
    for (const auto& [name, text] : batch) {
      const fs::path path = folder / name;
      if (text) {
        // A crash of the service, not of the machine, is what the record
        // is for: the children die with the machine. No folder sync.
        core::AtomicWriteOptions options;
        options.sync_folder = false;
        options.flush = core::SyncKind::data;
        (void)core::write_file_atomic(path, *text, options);
      } else {
        (void)core::remove_file(path);
      }
    }
  }
}

void ChildLedger::flush() {
  std::unique_lock lock(queue_->mutex);
  queue_->idle.wait(lock, [&] { return !queue_->draining && queue_->pending.empty(); });
}

LeftoverSweep stop_leftover_children(const fs::path& folder, std::chrono::milliseconds grace) {
  LeftoverSweep sweep;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path());
  }
  if (files.empty()) return sweep;

  const std::string boot = core::process::boot_id();
  const auto processes = core::process::list_processes();
  std::set<pid_t> groups;
  for (const auto& path : files) {
    std::optional<Record> record;
    if (path.extension() == ".json") {
      if (auto text = core::read_file(path, kRecordCap)) record = parse_record(*text);
    }
    const bool ours = record && !boot.empty() && record->boot_id == boot && still_the_childs_group(*record, processes);
    if (ours) {
      groups.insert(record->pgid);
    } else {
      ++sweep.dropped;
    }
    (void)core::remove_file(path);
  }
  for (pid_t pgid : groups) ::kill(-pgid, SIGTERM);
  sweep.stopped = groups.size();

  core::process::await_groups_end({groups.begin(), groups.end()}, grace);
  return sweep;
}

}  // namespace ombrel::store
