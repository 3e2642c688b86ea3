#include "cron/runs/run_history.hpp"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "core/text/unicode.hpp"
#include "cron/jobs/job_file.hpp"
#include "http/url/query.hpp"
#include "json/record.hpp"
#include "store/app_store.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::json {

template <>
struct Record<cron::CronJobRunEntry> {
  using T = cron::CronJobRunEntry;
  static constexpr std::string_view name = "CronJobRunEntry";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::job_id>("job_id"),
      field<&T::started_at>("started_at"),
      field<&T::completed_at>("completed_at"),
      field<&T::success>("success"),
      field<&T::status>("status"),
      field<&T::output>("output"),
      field<&T::error>("error"),
      field<&T::provider>("provider"),
      field<&T::model>("model"),
      field<&T::session_id>("session_id"),
      field<&T::session_key>("session_key"),
      field<&T::duration_ms>("duration_ms"),
      field<&T::delivery_status>("delivery_status"),
      field<&T::agent_ran>("agent_ran"),
      field<&T::delivered>("delivered"),
      field<&T::monitor_changed_at>("monitor_changed_at"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::cron::CronJobRunEntry);

namespace ombrel::cron {

namespace asio = boost::asio;
using namespace std::chrono;

namespace {

constexpr std::string_view kResponseMarker = "## Response";
constexpr std::string_view kErrorMarker = "## Error";
constexpr std::string_view kSessionPrefix = "session_cron_";
constexpr std::int64_t kMatchWindowMs = 900'000;

void append_padded(std::string& out, long value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

// Reads exactly `width` ASCII digits at `pos`.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Date and time fields laid out at fixed positions with the given
// separators; `sep_dt` lists what may stand between date and time.
std::optional<NaiveTime> read_fields(std::string_view text, char date_sep, std::string_view sep_dt, char time_sep,
                                     std::size_t* end) {
  if (text.size() < 19) return std::nullopt;
  auto y = digits_at(text, 0, 4), mo = digits_at(text, 5, 2), d = digits_at(text, 8, 2);
  auto h = digits_at(text, 11, 2), mi = digits_at(text, 14, 2), s = digits_at(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (text[4] != date_sep || text[7] != date_sep || sep_dt.find(text[10]) == std::string_view::npos) {
    return std::nullopt;
  }
  if (text[13] != time_sep || text[16] != time_sep) return std::nullopt;
  year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  NaiveTime t;
  t.seconds = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
  *end = 19;
  return t;
}

std::string_view strip_chars(std::string_view text, bool star_only) {
  // The leading run of white space, "*" and "-" (or only "*" at both ends).
  auto strippable = [star_only](char32_t c) { return c == U'*' || (!star_only && (c == U'-' || core::is_white_space(c))); };
  std::size_t start = 0;
  while (start < text.size()) {
    core::Utf8Step step = core::utf8_decode_at(text, start);
    if (!step.valid || !strippable(step.scalar)) break;
    start += step.length;
  }
  text.remove_prefix(start);
  if (star_only) {
    while (!text.empty() && text.back() == '*') text.remove_suffix(1);
  }
  return text;
}

std::string clean_status_part(std::string_view part) {
  return core::to_lower_full(core::trim(strip_chars(core::trim(part), true)));
}

// The part after the first `marker` up to its next occurrence or the end.
std::optional<std::string_view> section_after(std::string_view text, std::string_view marker) {
  std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  return rest.substr(0, rest.find(marker));
}

template <class F>
void for_each_line(std::string_view text, F&& fn) {
  while (true) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<std::string> failure_line(std::string_view output) {
  std::optional<std::string> found;
  for_each_line(output, [&found](std::string_view line) {
    std::string lowered = core::to_lower_full(core::trim(line));
    bool failed = contains(lowered, "(failed)") || contains(lowered, "root cause:") || contains(lowered, "error details");
    if (!failed) {
      auto status = parse_cron_status_line(line);
      failed = status && (status->starts_with("blocked") || status->starts_with("error"));
    }
    if (failed) found = std::string(core::trim(line));
    return failed;
  });
  return found;
}

std::vector<std::string> list_names(const std::string& dir, bool& listed) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), &::closedir);
  listed = handle != nullptr;
  if (!handle) return names;
  while (const dirent* entry = ::readdir(handle.get())) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

bool has_md_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "md";
}

std::int64_t whole_millis(const NaiveTime& t) {
  return duration_cast<seconds>(t.seconds.time_since_epoch()).count() * 1000 + t.nanos / 1'000'000;
}

std::optional<std::string> document_text(const json::Value& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto found = doc.find(key);
  if (found == doc.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string delivery_status(const CronRunSummary& summary, bool success, const CronJobFacts& facts) {
  if (!success) return "error";
  if (summary.status == "silent" || summary.status == "empty_output" || summary.status == "no_change") {
    return "suppressed";
  }
  if (!facts.delivery_mode || *facts.delivery_mode == "none" || *facts.delivery_mode == "local") {
    return "not-delivered";
  }
  return "delivered";
}

// What an output file says: its summary, or a failed run when it cannot be
// read. Bytes that are not UTF-8 are read with replacement characters.
std::pair<CronRunSummary, bool> read_run_output(const std::string& path) {
  auto text = core::read_file_head(path, kCronFileReadLimit);
  if (!text) {
    CronRunSummary failed;
    failed.status = "error";
    failed.error = std::string(kUnreadableRunOutput);
    return {std::move(failed), false};
  }
  std::string content = core::utf8_lossy(*text);
  bool marker = contains(content, "## MONITOR CHANGE DETECTED") || contains(content, "## Monitor Baseline (first run)");
  return {summarize_cron_run_output(content), marker};
}

// Start time, session data and duration from the matched session.
void apply_session(CronJobRunEntry& entry, const CronSessionCandidate& session, const NaiveTime& completed,
                   NaiveTime& started) {
  started = completed;
  entry.duration_ms = 0;
  if (auto start_text = document_text(session.document, "session_start")) {
    if (auto start = parse_naive_time(*start_text, true)) {
      started = *start;
      entry.duration_ms = core::millis_between(*start, completed).count();
    }
  }
  entry.session_id = document_text(session.document, "session_id");
  entry.model = document_text(session.document, "model");
  if (auto base = document_text(session.document, "base_url")) entry.provider = cron_provider_from_base_url(*base);
}

std::optional<CronJobRunEntry> run_entry(const std::string& dir, const std::string& name, std::string_view job_id,
                                         const CronJobFacts& facts,
                                         const std::vector<CronSessionCandidate>& candidates, const core::Clock& clock) {
  std::string_view stem(name);
  stem = stem.substr(0, stem.rfind('.'));
  if (!core::is_valid_utf8(stem)) return std::nullopt;
  CronJobRunEntry entry;
  entry.id = name;
  entry.job_id = std::string(job_id);
  std::optional<NaiveTime> completed = parse_run_stamp(stem);
  auto [summary, marker] = read_run_output(join_cron_path(dir, name));
  const CronSessionCandidate* session = nullptr;
  if (summary.status != "no_change" && completed) session = match_cron_run_session(candidates, *completed);
  NaiveTime started;
  if (session) {
    apply_session(entry, *session, *completed, started);
  } else {
    started = completed ? *completed : core::DateTime::from_time_point(clock.wall_now());
  }
  entry.started_at = format_naive_time(started);
  if (completed) entry.completed_at = format_naive_time(*completed);
  entry.success = summary.status == "ok" || summary.status == "silent" || summary.status == "no_change" ||
                  summary.status == "empty_output";
  if (!entry.success) entry.error = summary.error;
  entry.agent_ran = !facts.no_agent && entry.session_id.has_value();
  entry.delivery_status = delivery_status(summary, entry.success, facts);
  entry.delivered = entry.delivery_status == "delivered";
  if (marker && entry.agent_ran) {
    NaiveTime whole = started;
    whole.nanos = 0;
    entry.monitor_changed_at = format_naive_time(whole) + "Z";
  }
  if (facts.agent_id && entry.session_id) {
    entry.session_key = "agent:" + *facts.agent_id + ":cron:" + std::string(job_id) + ":run:" + *entry.session_id;
  }
  entry.status = std::move(summary.status);
  entry.output = std::move(summary.output);
  return entry;
}

}  // namespace

std::string format_naive_time(const NaiveTime& t) {
  sys_days day = floor<days>(t.seconds);
  year_month_day date(day);
  hh_mm_ss<seconds> time(t.seconds - day);
  std::string out;
  append_padded(out, static_cast<int>(date.year()), 4);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out.push_back('-');
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out.push_back('T');
  append_padded(out, time.hours().count(), 2);
  out.push_back(':');
  append_padded(out, time.minutes().count(), 2);
  out.push_back(':');
  append_padded(out, time.seconds().count(), 2);
  if (t.nanos == 0) return out;
  out.push_back('.');
  if (t.nanos % 1'000'000 == 0) {
    append_padded(out, t.nanos / 1'000'000, 3);
  } else if (t.nanos % 1'000 == 0) {
    append_padded(out, t.nanos / 1'000, 6);
  } else {
    append_padded(out, t.nanos, 9);
  }
  return out;
}

std::optional<NaiveTime> parse_naive_time(std::string_view text, bool t_only) {
  std::size_t end = 0;
  auto t = read_fields(text, '-', t_only ? "T" : "Tt ", ':', &end);
  if (!t) return std::nullopt;
  std::string_view rest = text.substr(end);
  if (rest.empty()) return t;
  if (rest.front() != '.' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
  std::uint32_t nanos = 0;
  for (std::size_t i = 1; i < 10; ++i) {
    char c = i < rest.size() ? rest[i] : '0';
    if (c < '0' || c > '9') return std::nullopt;
    nanos = nanos * 10 + static_cast<std::uint32_t>(c - '0');
  }
  t->nanos = nanos;
  return t;
}

std::optional<NaiveTime> parse_run_stamp(std::string_view stem) {
  std::size_t end = 0;
  auto t = read_fields(stem, '-', "_", '-', &end);
  if (!t || end != stem.size()) return std::nullopt;
  return t;
}

std::vector<CronSessionCandidate> collect_cron_session_candidates(const std::string& sessions_dir,
                                                                  std::string_view job_id) {
  std::vector<CronSessionCandidate> candidates;
  bool listed = false;
  std::string prefix = std::string(kSessionPrefix) + std::string(job_id);
  for (const std::string& name : list_names(sessions_dir, listed)) {
    if (!core::is_valid_utf8(name) || !name.starts_with(prefix) || !name.ends_with(".json")) continue;
    auto text = core::read_file(join_cron_path(sessions_dir, name), kCronFileReadLimit);
    if (!text) continue;
    auto document = json::from_text<json::Value>(*text);
    if (!document) continue;
    CronSessionCandidate candidate;
    if (auto updated = document_text(*document, "last_updated")) candidate.time = parse_naive_time(*updated);
    // Only the keys a run reads are kept: session files carry whole
    // transcripts, and holding a thousand of them costs more than reading.
    candidate.document = json::Value::object();
    for (const char* key : {"session_start", "session_id", "model", "base_url"}) {
      if (auto text = document_text(*document, key)) candidate.document[key] = std::move(*text);
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

const CronSessionCandidate* match_cron_run_session(const std::vector<CronSessionCandidate>& candidates,
                                                   const NaiveTime& completed) {
  const CronSessionCandidate* best = nullptr;
  std::int64_t best_distance = 0;
  for (const CronSessionCandidate& candidate : candidates) {
    if (!candidate.time) continue;
    std::int64_t distance = std::llabs(whole_millis(*candidate.time) - whole_millis(completed));
    if (distance > kMatchWindowMs) continue;
    if (!best || distance < best_distance) {
      best = &candidate;
      best_distance = distance;
    }
  }
  return best;
}

std::string cron_provider_from_base_url(std::string_view base_url) {
  if (contains(base_url, "openrouter")) return "openrouter";
  if (contains(base_url, "minimax")) return "minimax";
  if (contains(base_url, "googleapis")) return "google";
  return std::string(base_url);
}

std::optional<std::string> parse_cron_status_line(std::string_view line) {
  std::string_view text = core::trim(strip_chars(core::trim(line), false));
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (clean_status_part(text.substr(0, colon)) != "status") return std::nullopt;
  return clean_status_part(text.substr(colon + 1));
}

CronRunSummary summarize_cron_run_output(std::string_view text) {
  CronRunSummary summary;
  if (auto response = section_after(text, kResponseMarker)) {
    std::string_view part = core::trim(response->substr(0, response->find(kErrorMarker)));
    if (!part.empty() && part != "(No response generated)") summary.output = std::string(part);
  }
  std::optional<std::string> error_section;
  if (auto error = section_after(text, kErrorMarker)) {
    std::string_view part = core::trim(*error);
    if (!part.empty()) error_section = std::string(part);
  }
  std::optional<std::string> failure = summary.output ? failure_line(*summary.output) : std::nullopt;
  summary.error = error_section ? error_section : failure;
  summary.status = summary.error ? "error" : "ok";
  for_each_line(text, [&summary](std::string_view line) {
    auto value = parse_cron_status_line(line);
    if (!value) return false;
    if (value->starts_with("no_change")) {
      summary.status = "no_change";
    } else if (value->starts_with("silent (empty output")) {
      summary.status = "empty_output";
    } else if (value->starts_with("silent")) {
      summary.status = "silent";
    } else if (contains(*value, "failed") || value->starts_with("blocked") || value->starts_with("error")) {
      summary.status = "error";
    }
    return true;
  });
  return summary;
}

std::vector<CronJobRunEntry> read_cron_job_runs(std::string_view agent_home, std::string_view job_id,
                                                const CronJobFacts& facts, std::uint64_t limit,
                                                const core::Clock& clock) {
  std::vector<CronJobRunEntry> entries;
  const tovrin::ProfileHome platform{std::string(agent_home)};
  std::string output_dir = join_cron_path(platform.cron_output_dir(), job_id);
  auto candidates = collect_cron_session_candidates(platform.sessions_dir(), job_id);
  bool listed = false;
  std::vector<std::string> names = list_names(output_dir, listed);
  std::erase_if(names, [](const std::string& name) { return !has_md_extension(name); });
  std::sort(names.begin(), names.end(), std::greater<>());
  if (names.size() > limit) names.resize(static_cast<std::size_t>(limit));
  for (const std::string& name : names) {
    if (auto entry = run_entry(output_dir, name, job_id, facts, candidates, clock)) entries.push_back(std::move(*entry));
  }
  return entries;
}

asio::awaitable<core::Result<std::string>> list_cron_job_runs(CronService& service, std::string job_id,
                                                              http::LimitQuery query) {
  if (!is_plain_cron_job_id(job_id))
    co_return core::fail(std::string(kInvalidCronJobIdMessage), core::ErrorCode::invalid_input);
  std::uint64_t limit = std::min(query.limit.value_or(kDefaultRunLimit), kMaxRunLimit);
  CronJobFacts facts;
  {
    auto locked = co_await service.store()->read();
    if (auto found = locked->cron_jobs.find(job_id); found != locked->cron_jobs.end()) {
      facts = {found->second.agent_id, found->second.delivery_mode, found->second.no_agent};
    }
  }
  std::string agent_home = service.agent_home();
  const core::Clock& clock = service.clock();
  auto entries = co_await core::blocking(service.pool(),
                                         [&] { return read_cron_job_runs(agent_home, job_id, facts, limit, clock); });
  std::string text = "[";
  for (const CronJobRunEntry& entry : entries) {
    if (text.size() > 1) text.push_back(',');
    json::append_text(text, entry);
  }
  text.push_back(']');
  co_return text;
}

}  // namespace ombrel::cron
