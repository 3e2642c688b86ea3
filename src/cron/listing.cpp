#include "cron/listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <unordered_set>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "cron/jobs/job_file.hpp"
#include "cron/notepad.hpp"
#include "json/codec.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::cron {

namespace asio = boost::asio;

namespace {

bool path_status_ok(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One target's jobs, or false when the file exists and cannot be read or
// parsed. A file that cannot be queried counts as absent.
std::optional<std::vector<records::TovrinCronJob>> read_target(const CronFileTarget& target, bool& readable) {
  readable = true;
  if (!path_status_ok(target.path)) return std::nullopt;
  auto text = core::read_file(target.path, kCronFileReadLimit);
  if (!text) {
    readable = false;
    return std::nullopt;
  }
  auto file = parse_cron_job_file(*text);
  if (!file) {
    readable = false;
    return std::nullopt;
  }
  return std::move(file->jobs);
}

template <class T>
T value_or_empty(const std::optional<T>& v) {
  return v ? *v : T{};
}

}  // namespace

std::vector<CronFileTarget> cron_job_file_targets(std::string_view agent_home) {
  std::vector<CronFileTarget> targets;
  targets.push_back({tovrin::ProfileHome(std::string(agent_home)).cron_jobs(), std::nullopt});
  std::vector<tovrin::ProfileEntry> profiles = tovrin::list_profile_entries(agent_home);
  std::ranges::sort(profiles, {}, &tovrin::ProfileEntry::name);
  for (const tovrin::ProfileEntry& profile : profiles) {
    targets.push_back({profile.home.cron_jobs(), core::utf8_lossy(profile.name)});
  }
  return targets;
}

std::optional<core::DateTime> read_cron_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = core::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

records::CronJob cron_job_record(const records::TovrinCronJob& job, const CronFileTarget& target,
                                 std::string_view agent_home, core::DateTime now) {
  records::CronJob r;
  r.id = job.id;
  r.name = job.name;
  r.schedule = cron_schedule_text(job.schedule);
  r.command = job.prompt;
  r.profile = job.profile ? job.profile : target.profile;
  r.agent_id = job.agent_id ? job.agent_id : r.profile;
  bool root = !target.profile.has_value();
  r.source = std::string(root ? records::kCronSourceTovrinDefault : records::kCronSourceTovrinProfile);
  r.read_only = !root;
  r.session_target = "main";
  r.enabled = job.enabled;
  r.delivery_mode = job.deliver;
  r.provider = job.provider;
  r.model = job.model;
  r.skills = cron_job_skill_list(job.skill, job.skills);
  r.enabled_toolsets = value_or_empty(job.enabled_toolsets);
  r.script = job.script;
  r.no_agent = job.no_agent.value_or(false);
  r.workdir = job.workdir;
  r.last_run = read_cron_time(job.last_run_at);
  r.next_run = read_cron_time(job.next_run_at);
  r.last_status = job.last_status;
  r.failure_count = job.last_status == "error" ? 1 : 0;
  r.consecutive_errors = r.failure_count;
  r.last_error = job.last_error;
  if (auto script_path = resolve_cron_script_path(agent_home, r.profile, job.script)) {
    r.script_exists = path_status_ok(*script_path);
    r.script_path = core::utf8_lossy(*script_path);
  }
  r.created_at = read_cron_time(job.created_at).value_or(now);
  r.updated_at = now;
  r.context_from = value_or_empty(job.context_from);
  r.attach_to_session = job.attach_to_session;
  r.monitor_script = job.monitor_script;
  r.monitor_url = job.monitor_url;
  r.monitor_state = job.monitor_state;
  return r;
}

CronFilesPass read_cron_job_files(std::string_view agent_home, const core::Clock& clock) {
  CronFilesPass pass;
  std::unordered_set<std::string> seen;
  for (const CronFileTarget& target : cron_job_file_targets(agent_home)) {
    bool readable = true;
    auto jobs = read_target(target, readable);
    if (!readable) pass.complete = false;
    if (!jobs) continue;
    for (const records::TovrinCronJob& job : *jobs) {
      if (!seen.insert(job.id).second) continue;
      auto now = core::DateTime::from_time_point(clock.wall_now());
      pass.jobs.push_back(cron_job_record(job, target, agent_home, now));
    }
  }
  return pass;
}

namespace {

using IdSet = std::unordered_set<std::string_view>;

// The ids of a pass's records, and a set viewing them.
std::vector<std::string> pass_ids(const CronFilesPass& pass) {
  std::vector<std::string> ids;
  ids.reserve(pass.jobs.size());
  for (const records::CronJob& job : pass.jobs) ids.push_back(job.id);
  return ids;
}

IdSet view_ids(const std::vector<std::string>& ids) { return IdSet(ids.begin(), ids.end()); }

// The apply, with the set of the pass's ids built beforehand (outside the
// store's lock). A stored record is swapped with its replacement, so the old
// one leaves in the returned vector instead of being freed here.
std::vector<records::CronJob> apply_listed(records::CronJobMap& jobs, CronFilesPass pass, const IdSet& listed) {
  for (records::CronJob& job : pass.jobs) {
    auto found = jobs.find(job.id);
    if (found == jobs.end()) {
      std::string id = job.id;
      jobs.emplace(std::move(id), std::move(job));
    } else {
      std::swap(found->second, job);
    }
  }
  // Every listed id is stored now, so only a larger map holds a stale one.
  if (!pass.complete || jobs.size() == listed.size()) return std::move(pass.jobs);
  for (auto it = jobs.begin(); it != jobs.end();) {
    const records::CronJob& job = it->second;
    bool platform = job.source == records::kCronSourceTovrinDefault || job.source == records::kCronSourceTovrinProfile;
    if (platform && !listed.contains(it->first)) {
      pass.jobs.push_back(std::move(it->second));
      it = jobs.erase(it);
    } else {
      ++it;
    }
  }
  return std::move(pass.jobs);
}

// The synchronisation; with `copy` the stored records are copied out as the
// same commit that applied the files left them. The commit's write lock is
// held for swaps and lookups only: the files' records are copied and their
// ids gathered before it is taken, and the records they replace are freed
// after it is released, so a store writer queued behind a listing waits for
// little. The files are the jobs' durable record: the store's copy rides on
// the store's next write.
asio::awaitable<void> sync_job_files(CronService& service, std::vector<records::CronJob>* copy) {
  auto permit = co_await service.lock_job_files();
  std::string agent_home = service.agent_home();
  const core::Clock& clock = service.clock();
  CronFilesPass pass =
      co_await core::blocking(service.pool(), [&agent_home, &clock] { return read_cron_job_files(agent_home, clock); });
  std::vector<records::CronJob> copied = copy ? pass.jobs : std::vector<records::CronJob>{};
  std::vector<std::string> ids = pass_ids(pass);
  IdSet listed = view_ids(ids);
  struct Applied {
    std::vector<records::CronJob> displaced;
    std::vector<records::CronJob> others;  // stored jobs no file lists
  };
  auto committed = co_await service.store_service().commit(
      [&](store::AppStore& store) {
        Applied applied;
        applied.displaced = apply_listed(store.cron_jobs, std::move(pass), listed);
        if (copy && store.cron_jobs.size() > listed.size()) {
          for (const auto& [id, job] : store.cron_jobs) {
            if (!listed.contains(id)) applied.others.push_back(job);
          }
        }
        return applied;
      },
      store::Durability::with_next_write);
  if (!copy) co_return;
  std::vector<records::CronJob>& others = committed.value.others;
  *copy = std::move(copied);
  std::move(others.begin(), others.end(), std::back_inserter(*copy));
}

}  // namespace

std::vector<records::CronJob> apply_cron_job_files(records::CronJobMap& jobs, CronFilesPass pass) {
  return apply_prepared_cron_job_files(jobs, prepare_cron_job_files(std::move(pass)));
}

PreparedCronFiles prepare_cron_job_files(CronFilesPass pass) {
  PreparedCronFiles prepared;
  prepared.ids = pass_ids(pass);
  prepared.listed = view_ids(prepared.ids);
  prepared.pass = std::move(pass);
  return prepared;
}

std::vector<records::CronJob> apply_prepared_cron_job_files(records::CronJobMap& jobs, PreparedCronFiles prepared) {
  return apply_listed(jobs, std::move(prepared.pass), prepared.listed);
}

asio::awaitable<void> list_cron_jobs_all_profiles(CronService& service) { co_await sync_job_files(service, nullptr); }

void sort_cron_jobs(std::vector<records::CronJob>& jobs) {
  std::sort(jobs.begin(), jobs.end(), [](const records::CronJob& a, const records::CronJob& b) {
    if (a.next_run.has_value() != b.next_run.has_value()) return a.next_run.has_value();
    if (a.next_run && *a.next_run != *b.next_run) return *a.next_run < *b.next_run;
    return a.id < b.id;
  });
}

core::Result<records::CronJobRow> load_cron_job_notepad_summary(std::string_view home, records::CronJob job) {
  if (auto path = cron_notepad_path(home, job)) {
    auto listing = list_cron_notepad(*path, job.id, false);
    if (!listing) return std::unexpected(std::move(listing.error()));
    return cron_job_row(std::move(job), std::move(*listing));
  }
  return cron_job_row(std::move(job), records::make_cron_notepad_listing({}, false));
}

records::CronJobRow cron_job_row(records::CronJob job, records::CronNotepadListing notepad) {
  records::CronJobRow row;
  row.notepad = std::move(notepad);
  row.context_from = job.context_from;
  row.attach_to_session = job.attach_to_session;
  row.monitor_script = job.monitor_script;
  row.monitor_url = job.monitor_url;
  row.monitor_state = job.monitor_state;
  row.job = std::move(job);
  return row;
}

asio::awaitable<core::Result<std::string>> list_cron_jobs(CronService& service) {
  std::vector<records::CronJob> jobs;
  co_await sync_job_files(service, &jobs);
  sort_cron_jobs(jobs);
  std::string home = service.home();
  co_return co_await core::blocking(service.pool(), [&jobs, &home]() -> core::Result<std::string> {
    std::string text = "[";
    for (records::CronJob& job : jobs) {
      auto row = load_cron_job_notepad_summary(home, std::move(job));
      if (!row) return std::unexpected(std::move(row.error()));
      if (text.size() > 1) text.push_back(',');
      json::append_text(text, *row);
    }
    text.push_back(']');
    return text;
  });
}

}  // namespace ombrel::cron
