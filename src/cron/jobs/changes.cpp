#include "cron/jobs/changes.hpp"

#include <sys/stat.h>

#include <unordered_set>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "cron/jobs/job_file.hpp"
#include "cron/listing.hpp"
#include "cron/notepad.hpp"
#include "cron/refresh.hpp"
#include "cron/jobs/write.hpp"
#include "json/record.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::json {

// Both bodies have the same twenty keys in the same order; the update body
// has every key optional.
template <>
struct Record<cron::CreateCronJobPayload> {
  using T = cron::CreateCronJobPayload;
  static constexpr std::string_view name = "CreateCronJobPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::schedule>("schedule"),
      field<&T::command>("command").or_default(),
      field<&T::agent_id>("agent_id").or_default(),
      field<&T::profile>("profile").or_default(),
      field<&T::session_target>("session_target").or_default(),
      field<&T::enabled>("enabled").or_default(),
      field<&T::delivery_mode>("delivery_mode").or_default(),
      field<&T::delivery_target>("delivery_target").or_default(),
      field<&T::provider>("provider").or_default(),
      field<&T::model>("model").or_default(),
      field<&T::skills>("skills").or_default(),
      field<&T::enabled_toolsets>("enabled_toolsets").or_default(),
      field<&T::script>("script").or_default(),
      field<&T::no_agent>("no_agent").or_default(),
      field<&T::context_from>("context_from").or_default(),
      field<&T::attach_to_session>("attach_to_session").or_default(),
      field<&T::monitor_script>("monitor_script").or_default(),
      field<&T::monitor_url>("monitor_url").or_default(),
      field<&T::workdir>("workdir").or_default(),
  };
};

template <>
struct Record<cron::UpdateCronJobPayload> {
  using T = cron::UpdateCronJobPayload;
  static constexpr std::string_view name = "UpdateCronJobPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name").or_default(),
      field<&T::schedule>("schedule").or_default(),
      field<&T::command>("command").or_default(),
      field<&T::agent_id>("agent_id").or_default(),
      field<&T::profile>("profile").or_default(),
      field<&T::session_target>("session_target").or_default(),
      field<&T::enabled>("enabled").or_default(),
      field<&T::delivery_mode>("delivery_mode").or_default(),
      field<&T::delivery_target>("delivery_target").or_default(),
      field<&T::provider>("provider").or_default(),
      field<&T::model>("model").or_default(),
      field<&T::skills>("skills").or_default(),
      field<&T::enabled_toolsets>("enabled_toolsets").or_default(),
      field<&T::script>("script").or_default(),
      field<&T::no_agent>("no_agent").or_default(),
      field<&T::context_from>("context_from").or_default(),
      field<&T::attach_to_session>("attach_to_session").or_default(),
      field<&T::monitor_script>("monitor_script").or_default(),
      field<&T::monitor_url>("monitor_url").or_default(),
      field<&T::workdir>("workdir").or_default(),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::cron::CreateCronJobPayload);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::cron::UpdateCronJobPayload);

namespace ombrel::cron {

namespace asio = boost::asio;

namespace {

core::Error bad_request(std::string_view message) {
  return core::Error{std::string(message), core::ErrorCode::invalid_input};
}

// "~/rest" against the home folder, as a path join: a rest beginning "/"
// stands alone, an empty rest leaves the home with a trailing "/".
std::string expand_home(std::string_view text, std::string_view home) {
  if (text.size() < 2 || !text.starts_with("~/")) return std::string(text);
  std::string_view rest = text.substr(2);
  if (rest.starts_with("/")) return std::string(rest);
  std::string out(home);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rest);
  return core::utf8_lossy(out);
}

// Relative, with no ".." part: a path under the platform's scripts folder.
bool is_relative_script_path(std::string_view path) {
  if (path.starts_with("/")) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool is_existing_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> trimmed_script(const std::optional<std::string>& script) {
  if (!script) return std::nullopt;
  return std::string(core::trim(*script));
}

core::Result<void> check_identifiers(const records::CronJob& job) {
  for (const auto* id : {&job.agent_id, &job.profile}) {
    if (*id && !tovrin::is_valid_agent_profile_id(**id)) {
      return std::unexpected(bad_request(tovrin::kInvalidAgentProfileIdMessage));
    }
  }
  return {};
}

core::Result<void> check_kind(const records::CronJob& job) {
  if (job.monitor_script && job.monitor_url) {
    return std::unexpected(bad_request("monitor_script and monitor_url are mutually exclusive"));
  }
  if (!job.no_agent) {
    if (core::trim(job.command).empty()) {
      return std::unexpected(bad_request("Agent cron jobs require a non-empty command or prompt"));
    }
    return {};
  }
  if (job.monitor_script || job.monitor_url) {
    return std::unexpected(bad_request("monitor_script/monitor_url cannot be combined with no_agent"));
  }
  if (trimmed_script(job.script).value_or("").empty()) {
    return std::unexpected(bad_request("Script-only cron jobs require a script path"));
  }
  return {};
}

core::Result<void> check_paths(const records::CronJob& job, std::string_view home) {
  if (auto script = trimmed_script(job.script); script && !script->empty() && !is_relative_script_path(*script)) {
    return std::unexpected(bad_request("Cron script must be a relative path under the Tovrin scripts directory"));
  }
  if (auto monitor = trimmed_script(job.monitor_script);
      monitor && !monitor->empty() && !is_relative_script_path(*monitor)) {
    return std::unexpected(
        bad_request("Cron monitor script must be a relative path under the Tovrin scripts directory"));
  }
  if (job.monitor_url && !job.monitor_url->starts_with("http://") && !job.monitor_url->starts_with("https://")) {
    return std::unexpected(bad_request("Cron monitor URL must use http or https"));
  }
  if (job.workdir) {
    std::string_view trimmed = core::trim(*job.workdir);
    if (!trimmed.empty()) {
      std::string path = expand_home(trimmed, home);
      if (!path.starts_with("/") || !is_existing_folder(path)) {
        return std::unexpected(bad_request("Cron job workdir must be an absolute path to an existing directory"));
      }
    }
  }
  return {};
}

// The store's writable jobs, copied under the lock the caller holds.
std::vector<records::CronJob> writable_jobs(const records::CronJobMap& jobs) {
  std::vector<records::CronJob> out;
  for (const auto& [id, job] : jobs) {
    if (is_writable_cron_job(job)) out.push_back(job);
  }
  return out;
}

// The write core then the refresh, with the job-file mutex held and no
// store lock.
asio::awaitable<core::Result<void>> mirror_job_file(CronService& service, std::vector<records::CronJob> writable,
                                                    std::optional<std::string> removed_id) {
  std::string agent_home = service.agent_home();
  const core::Clock& clock = service.clock();
  JobFileMemo& memo = service.job_file_memo();
  auto written = co_await core::blocking(service.pool(), [&]() {
    return write_cron_job_change(agent_home, std::move(writable), removed_id, clock, &memo);
  });
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return co_await refresh_cron_next_runs(service.interpreter(), service.home(), service.duration_scale());
}

// Stores `job` under its id, mirrors the file and gives the job's row.
asio::awaitable<core::Result<records::CronJobRow>> store_job(CronService& service, records::CronJob job) {
  // The job file is the job's durable record; the store's copy rides on
  // the store's next write.
  auto committed = co_await service.store_service().commit(
      [&](store::AppStore& store) {
        store.cron_jobs.insert_or_assign(job.id, job);
        return writable_jobs(store.cron_jobs);
      },
      store::Durability::with_next_write);
  std::vector<records::CronJob> writable = std::move(committed.value);
  auto mirrored = co_await mirror_job_file(service, std::move(writable), std::nullopt);
  if (!mirrored) co_return std::unexpected(std::move(mirrored.error()));
  std::string home = service.home();
  co_return co_await core::blocking(service.pool(), [&home, &job, &diag = service.diag()]() -> core::Result<records::CronJobRow> {
    auto row = load_cron_job_notepad_summary(home, job);
    if (!row) {
      // The job is written by now: a 500 here would make a client retry a
      // create that succeeded. The notepad that could not be read shows as
      // empty; the listing reports its fault on the next read.
      diag.tagged("cron", "job " + job.id + " saved; its notepad could not be read: " + row.error().message);
      return cron_job_row(std::move(job), records::make_cron_notepad_listing({}, false));
    }
    return std::move(*row);
  });
}

core::DateTime now_of(const CronService& service) {
  return core::DateTime::from_time_point(service.clock().wall_now());
}

}  // namespace

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = core::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> normalize_context_from(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& entry : entries) {
    std::string trimmed(core::trim(entry));
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::optional<std::string> normalize_cron_workdir(const std::optional<std::string>& text, std::string_view home) {
  auto trimmed = trimmed_non_empty(text);
  if (!trimmed) return std::nullopt;
  return expand_home(*trimmed, home);
}

core::Result<void> validate_cron_job(const records::CronJob& job, std::string_view home) {
  if (auto ok = check_identifiers(job); !ok) return ok;
  if (auto ok = check_kind(job); !ok) return ok;
  return check_paths(job, home);
}

records::CronJob build_created_cron_job(const CreateCronJobPayload& body, std::string_view home, core::DateTime now) {
  records::CronJob job;
  job.id = core::uuid_v4();
  job.name = body.name;
  job.schedule = body.schedule;
  job.command = std::string(core::trim(body.command.value_or("")));
  job.source = std::string(records::kCronSourceOmbrel);
  job.read_only = false;
  job.session_target = body.session_target.value_or("main");
  job.enabled = body.enabled.value_or(true);
  job.agent_id = body.agent_id;
  job.profile = body.profile ? body.profile : body.agent_id;
  job.delivery_mode = body.delivery_mode;
  job.delivery_target = body.delivery_target;
  job.provider = body.provider;
  job.model = body.model;
  job.skills = body.skills.value_or(std::vector<std::string>{});
  job.enabled_toolsets = body.enabled_toolsets.value_or(std::vector<std::string>{});
  job.context_from = normalize_context_from(body.context_from.value_or(std::vector<std::string>{}));
  job.script = trimmed_non_empty(body.script);
  job.no_agent = body.no_agent.value_or(false);
  job.attach_to_session = body.attach_to_session;
  job.monitor_script = trimmed_non_empty(body.monitor_script);
  job.monitor_url = trimmed_non_empty(body.monitor_url);
  job.workdir = normalize_cron_workdir(body.workdir, home);
  job.created_at = now;
  job.updated_at = now;
  return job;
}

void apply_cron_job_update(records::CronJob& job, const UpdateCronJobPayload& body, std::string_view home) {
  auto take = [](auto& field, const auto& value) {
    if (value) field = *value;
  };
  take(job.name, body.name);
  take(job.schedule, body.schedule);
  if (body.command) job.command = std::string(core::trim(*body.command));
  if (body.agent_id) job.agent_id = body.agent_id;
  if (body.profile) job.profile = body.profile;
  take(job.session_target, body.session_target);
  take(job.enabled, body.enabled);
  take(job.no_agent, body.no_agent);
  if (body.attach_to_session) job.attach_to_session = body.attach_to_session;
  if (body.delivery_mode) job.delivery_mode = body.delivery_mode;
  if (body.delivery_target) job.delivery_target = body.delivery_target;
  if (body.provider) job.provider = body.provider;
  if (body.model) job.model = body.model;
  take(job.skills, body.skills);
  take(job.enabled_toolsets, body.enabled_toolsets);
  if (body.context_from) job.context_from = normalize_context_from(*body.context_from);
  if (body.script) job.script = trimmed_non_empty(body.script);
  if (body.monitor_script) job.monitor_script = trimmed_non_empty(body.monitor_script);
  if (body.monitor_url) job.monitor_url = trimmed_non_empty(body.monitor_url);
  if (body.workdir) job.workdir = normalize_cron_workdir(body.workdir, home);
}

core::Result<void> check_cron_job_writable(const records::CronJob& job, std::string_view job_id) {
  if (is_writable_cron_job(job)) return {};
  std::string profile = job.profile.value_or("named profile");
  return std::unexpected(
      core::Error{"Cron job " + std::string(job_id) + " is read-only because it belongs to Tovrin profile " + profile,
                  core::ErrorCode::conflict});
}

asio::awaitable<core::Result<records::CronJobRow>> create_cron_job(CronService& service,
                                                                   const CreateCronJobPayload& body) {
  auto permit = co_await service.lock_job_files();
  std::string home = service.home();
  records::CronJob job = build_created_cron_job(body, home, now_of(service));
  auto valid = co_await core::blocking(service.pool(), [&job, &home] { return validate_cron_job(job, home); });
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  co_return co_await store_job(service, std::move(job));
}

asio::awaitable<core::Result<records::CronJobRow>> update_cron_job(CronService& service, const std::string& job_id,
                                                                   const UpdateCronJobPayload& body) {
  auto permit = co_await service.lock_job_files();
  auto job = co_await find_cron_job(service.store(), job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  if (auto writable = check_cron_job_writable(*job, job_id); !writable) {
    co_return std::unexpected(std::move(writable.error()));
  }
  std::string home = service.home();
  apply_cron_job_update(*job, body, home);
  auto valid = co_await core::blocking(service.pool(), [&job, &home] { return validate_cron_job(*job, home); });
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  job->updated_at = now_of(service);
  co_return co_await store_job(service, std::move(*job));
}

asio::awaitable<core::Result<void>> delete_cron_job(CronService& service, const std::string& job_id) {
  auto permit = co_await service.lock_job_files();
  auto committed = co_await service.store_service().commit(
      [&](store::AppStore& store) -> store::Mutated<core::Result<std::vector<records::CronJob>>> {
        auto found = store.cron_jobs.find(job_id);
        if (found == store.cron_jobs.end()) {
          return store::unchanged(
              std::unexpected(core::Error{"Cron job not found: " + job_id, core::ErrorCode::not_found}));
        }
        if (auto ok = check_cron_job_writable(found->second, job_id); !ok) {
          return store::unchanged(std::unexpected(std::move(ok.error())));
        }
        store.cron_jobs.erase(found);
        std::erase_if(store.cron_runs, [&job_id](const records::CronJobRun& run) { return run.job_id == job_id; });
        return {writable_jobs(store.cron_jobs)};
      },
      store::Durability::with_next_write);
  if (!committed.value) co_return std::unexpected(std::move(committed.value.error()));
  co_return co_await mirror_job_file(service, std::move(*committed.value), job_id);
}

}  // namespace ombrel::cron
