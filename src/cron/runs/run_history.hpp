#pragma once

// Run history: one record per Markdown output file the platform wrote for a
// job, joined with the platform's session file of the same run when one lies
// within 15 minutes of it. Nothing is stored or cached; the files are read
// afresh on every request. Times here carry no zone, as the platform writes
// them.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time/clock.hpp"
#include "core/time/time.hpp"
#include "cron/service.hpp"
#include "http/url/query_records.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"

namespace ombrel::cron {

// A date and time without zone, held as if it were UTC.
using NaiveTime = core::DateTime;

// YYYY-MM-DDTHH:MM:SS plus a 3, 6 or 9-digit fraction when it is not zero.
std::string format_naive_time(const NaiveTime& t);
// YYYY-MM-DD, then "T", "t" or a space (only "T" when `t_only`), then
// HH:MM:SS with an optional fraction, and nothing after it.
std::optional<NaiveTime> parse_naive_time(std::string_view text, bool t_only = false);
// An output file's stem: %Y-%m-%d_%H-%M-%S, the whole of it.
std::optional<NaiveTime> parse_run_stamp(std::string_view stem);

struct CronSessionCandidate {
  std::optional<NaiveTime> time;  // from "last_updated"; none is never matched
  json::Value document;           // the string members a run reads, no more
};

struct CronRunSummary {
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::string status;  // ok, error, silent, no_change or empty_output
};

struct CronJobRunEntry {
  std::string id;
  std::string job_id;
  std::string started_at;
  std::optional<std::string> completed_at;
  bool success = false;
  std::string status;
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> session_id;
  std::optional<std::string> session_key;
  std::optional<std::int64_t> duration_ms;
  std::string delivery_status;
  bool agent_ran = false;
  bool delivered = false;
  std::optional<std::string> monitor_changed_at;
};

// What the run history needs of the stored job.
struct CronJobFacts {
  std::optional<std::string> agent_id;
  std::optional<std::string> delivery_mode;
  bool no_agent = false;
};

inline constexpr std::uint64_t kDefaultRunLimit = 24;
inline constexpr std::uint64_t kMaxRunLimit = 100;
inline constexpr std::string_view kUnreadableRunOutput = "Run output could not be read";

// The session files session_cron_<job id>*.json that read as JSON, in
// directory order. Files above the read limit are passed over.
std::vector<CronSessionCandidate> collect_cron_session_candidates(const std::string& sessions_dir,
                                                                  std::string_view job_id);

// The candidate within 15 minutes (inclusive) of `completed`, the closest
// winning and the first listed on ties.
const CronSessionCandidate* match_cron_run_session(const std::vector<CronSessionCandidate>& candidates,
                                                   const NaiveTime& completed);

std::string cron_provider_from_base_url(std::string_view base_url);
CronRunSummary summarize_cron_run_output(std::string_view text);
std::optional<std::string> parse_cron_status_line(std::string_view line);

// Blocking: the newest `limit` runs of the job under <agent home>.
std::vector<CronJobRunEntry> read_cron_job_runs(std::string_view agent_home, std::string_view job_id,
                                                const CronJobFacts& facts, std::uint64_t limit,
                                                const core::Clock& clock);

// GET /api/cron-jobs/:job_id/runs: the entries as a JSON array.
boost::asio::awaitable<core::Result<std::string>> list_cron_job_runs(CronService& service, std::string job_id,
                                                                     http::LimitQuery query);

}  // namespace ombrel::cron

OMBREL_JSON_DECLARE_CODEC(ombrel::cron::CronJobRunEntry);
