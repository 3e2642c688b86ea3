#include "tasks/activity/activity_audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <utility>

#include "audit/activity_log.hpp"
#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "core/text/unicode.hpp"
#include "http/url/query.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::tasks {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kTailChunk = 64 * 1024;

// Walks a log from its end towards its start, chunk by chunk, handing each
// whole line (newest first) to the caller until it has enough. Only the
// line being assembled and the lines kept are held.
class TailReader {
 public:
  TailReader(int fd, off_t size, std::size_t limit, core::FileSystem& files)
      : fd_(fd), pos_(size), limit_(limit), files_(files) {}

  std::vector<std::string> run() {
    if (pos_ > 0 && limit_ > 0) read_all();
    std::reverse(kept_.begin(), kept_.end());
    return std::move(kept_);
  }

 private:
  bool full() const { return kept_.size() >= limit_; }

  void read_all() {
    bool first_chunk = true;
    while (pos_ > 0 && !full()) {
      const std::size_t want = static_cast<std::size_t>(std::min<off_t>(pos_, static_cast<off_t>(kTailChunk)));
      if (!read_chunk(pos_ - static_cast<off_t>(want), want)) return;  // a read error ends the tail here
      pos_ -= static_cast<off_t>(want);
      std::size_t end = chunk_.size();
      // A final line feed ends the last line; it does not start an empty one.
      if (first_chunk && end > 0) {
        if (chunk_[end - 1] == '\n') {
          --end;
        } else {
          unterminated_ = true;
        }
      }
      first_chunk = false;
      scan(end);
    }
    if (pos_ == 0 && !full()) emit();  // the file's first line
  }

  // A short file (cut while it is read) ends the tail like an error.
  bool read_chunk(off_t at, std::size_t want) {
    chunk_.resize(want);
    if (::lseek(fd_, at, SEEK_SET) != at) return false;
    core::FileSystem& fsys = files_;
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = fsys.read(fd_, chunk_.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Lines ending in chunk_[0, end), newest first; the start of the oldest
  // one stays in carry_ for the next chunk.
  void scan(std::size_t end) {
    while (!full()) {
      const std::string_view head(chunk_.data(), end);
      const std::size_t feed = head.rfind('\n');
      if (feed == std::string_view::npos) break;
      prepend(head.substr(feed + 1));
      emit();
      end = feed;
    }
    if (!full()) prepend(std::string_view(chunk_.data(), end));
  }

  // Bytes that come before what carry_ holds of the current line. A line
  // that outgrows the limit is dropped as it grows.
  void prepend(std::string_view bytes) {
    if (oversized_) return;
    if (carry_.size() + bytes.size() > kAuditLineLimit + 1) {
      oversized_ = true;
      carry_.clear();
      return;
    }
    carry_.insert(0, bytes);
  }

  void emit() {
    std::string line = std::move(carry_);
    carry_.clear();
    const bool dropped = std::exchange(oversized_, false);
    // Only a line feed takes the carriage return before it along.
    const bool terminated = !std::exchange(unterminated_, false);
    if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
    if (dropped || line.size() > kAuditLineLimit || !core::is_valid_utf8(line)) return;
    kept_.push_back(std::move(line));
  }

  int fd_;
  off_t pos_;
  std::size_t limit_;
  core::FileSystem& files_;
  std::string chunk_;
  std::string carry_;
  bool oversized_ = false;
  // The file's last line has no line feed and is still to be emitted.
  bool unterminated_ = false;
  std::vector<std::string> kept_;
};

std::string text_or_unknown(const nlohmann::json& line, const char* key) {
  auto found = line.find(key);
  if (found != line.end() && found->is_string()) return found->get<std::string>();
  return "unknown";
}

void fill_activity_entry(const nlohmann::json& line, ActivityAuditEntry& entry) {
  entry.actor = text_or_unknown(line, "actor");
  entry.action = text_or_unknown(line, "action");
  entry.target = text_or_unknown(line, "target");
  auto outcome = line.find("outcome");
  if (outcome != line.end() && outcome->is_string()) {
    const auto& text = outcome->get_ref<const std::string&>();
    entry.failed = text == "failure" || text == "failed";
  }
  auto detail = line.find("detail");
  if (detail != line.end() && !detail->is_null()) entry.detail = *detail;
}

bool is_failed_auth_event(std::string_view event) {
  static constexpr std::array<std::string_view, 7> kFailures{
      "revoke",           "login_failure",        "refresh_failure",       "ws_ticket_rejected",
      "token_auth_failure", "native_token_failure", "session_verify_failure"};
  return std::find(kFailures.begin(), kFailures.end(), event) != kFailures.end();
}

bool fill_auth_entry(const nlohmann::json& line, ActivityAuditEntry& entry) {
  auto event = line.find("event");
  if (event == line.end() || !event->is_string()) return false;
  entry.action = event->get<std::string>();
  entry.failed = is_failed_auth_event(entry.action);
  entry.actor = "tovrin-auth";
  for (const char* key : {"user_id", "email", "sub"}) {
    auto found = line.find(key);
    if (found != line.end() && found->is_string() && !core::trim(found->get_ref<const std::string&>()).empty()) {
      entry.actor = found->get<std::string>();
      break;
    }
  }
  entry.target = "auth-session";
  static constexpr std::array<std::string_view, 8> kOwnKeys{"ts",     "event",  "actor",  "action",
                                                            "target", "detail", "source", "outcome"};
  nlohmann::json rest = nlohmann::json::object();
  for (auto it = line.begin(); it != line.end(); ++it) {
    if (std::find(kOwnKeys.begin(), kOwnKeys.end(), it.key()) == kOwnKeys.end()) rest[it.key()] = it.value();
  }
  if (!rest.empty()) entry.detail = audit::build_audit_metadata(rest);
  return true;
}

std::string_view source_label(ActivityAuditSource source) {
  return source == ActivityAuditSource::activity_log ? "o-m" : "tovrin-auth";
}

std::string_view outcome_name(bool failed) { return failed ? "failure" : "success"; }

// A present, non-blank filter value, trimmed.
std::optional<std::string_view> given(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = core::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string invalid_parameter(std::string_view name) {
  return "invalid " + std::string(name) + ": expected 'success', 'failure', 'om', or 'tovrin-auth'";
}

bool contains_lowered(std::string_view value, const std::optional<std::string>& lowered_filter) {
  return !lowered_filter || core::to_lower_full(value).find(*lowered_filter) != std::string::npos;
}

bool selected(const ActivityAuditEntry& entry, const ActivityAuditSelection& selection) {
  if (selection.failed && entry.failed != *selection.failed) return false;
  if (selection.source && entry.source != *selection.source) return false;
  return contains_lowered(entry.actor, selection.actor) && contains_lowered(entry.action, selection.action);
}

void write_entry(json::Writer& w, const ActivityAuditEntry& entry) {
  w.begin_object();
  w.plain_key("ts");
  w.date_time(entry.ts);
  w.plain_key("source");
  w.string(source_label(entry.source));
  w.plain_key("actor");
  w.string(entry.actor);
  w.plain_key("action");
  w.string(entry.action);
  w.plain_key("target");
  w.string(entry.target);
  w.plain_key("outcome");
  w.string(outcome_name(entry.failed));
  if (entry.detail) {
    w.plain_key("detail");
    w.value(*entry.detail);
  }
  w.end_object();
}

void write_texts(json::Writer& w, std::string_view key, const std::set<std::string, std::less<>>& texts) {
  w.plain_key(key);
  w.begin_array();
  for (const std::string& text : texts) {
    w.element();
    w.string(text);
  }
  w.end_array();
}

// Both logs' entries, newest first, cut to `limit`. Equal times keep
// their reading order: the activity log's first, each in file order.
std::vector<ActivityAuditEntry> newest_first(std::vector<ActivityAuditEntry> activity,
                                             std::vector<ActivityAuditEntry> auth, std::uint64_t limit) {
  std::vector<ActivityAuditEntry> merged = std::move(activity);
  merged.insert(merged.end(), std::make_move_iterator(auth.begin()), std::make_move_iterator(auth.end()));
  std::vector<std::size_t> order(merged.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&merged](std::size_t a, std::size_t b) {
    if (merged[a].ts != merged[b].ts) return merged[a].ts > merged[b].ts;
    return a < b;
  });
  if (order.size() > limit) order.resize(static_cast<std::size_t>(limit));
  std::vector<ActivityAuditEntry> window;
  window.reserve(order.size());
  for (std::size_t i : order) window.push_back(std::move(merged[i]));
  return window;
}

std::vector<ActivityAuditEntry> parse_log(const std::filesystem::path& path, std::size_t limit,
                                          ActivityAuditSource source, core::FileSystem& files) {
  std::vector<ActivityAuditEntry> entries;
  for (const std::string& line : read_activity_audit_log(path, limit, files)) {
    if (auto entry = parse_activity_audit_entries(line, source)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

std::filesystem::path dashboard_auth_log_path(std::string_view home) { return tovrin::dashboard_auth_log_in(home); }

std::vector<std::string> read_activity_audit_log(const std::filesystem::path& path, std::size_t limit,
                                                 core::FileSystem& files) {
  auto fd = core::open_regular_file(path, O_RDONLY);
  if (!fd) return {};
  struct stat st{};
  if (files.fstat(fd->get(), &st) != 0) return {};
  return TailReader(fd->get(), st.st_size, limit, files).run();
}

std::optional<ActivityAuditEntry> parse_activity_audit_entries(std::string_view line, ActivityAuditSource source) {
  auto value = json::parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto ts = value->find("ts");
  if (ts == value->end() || !ts->is_string()) return std::nullopt;
  auto instant = core::parse_rfc3339(ts->get_ref<const std::string&>());
  if (!instant) return std::nullopt;
  ActivityAuditEntry entry;
  entry.ts = *instant;
  entry.source = source;
  if (source == ActivityAuditSource::activity_log) {
    fill_activity_entry(*value, entry);
  } else if (!fill_auth_entry(*value, entry)) {
    return std::nullopt;
  }
  return entry;
}

std::expected<ActivityAuditSelection, std::string> activity_audit_selection(const http::ActivityAuditQuery& query) {
  ActivityAuditSelection selection;
  // An empty value applies no filter; a blank one trims to nothing and is
  // refused.
  if (query.outcome && !query.outcome->empty()) {
    const std::string_view outcome = core::trim(*query.outcome);
    if (outcome != "success" && outcome != "failure" && outcome != "failed") {
      return std::unexpected(invalid_parameter("outcome"));
    }
    selection.failed = outcome != "success";
  }
  if (query.source && !query.source->empty()) {
    const std::string_view source = core::trim(*query.source);
    if (source != "om" && source != "tovrin-auth") return std::unexpected(invalid_parameter("source"));
    selection.source = source == "om" ? ActivityAuditSource::activity_log : ActivityAuditSource::agent_auth_log;
  }
  if (query.limit) selection.limit = std::clamp<std::uint64_t>(*query.limit, 1, kAuditMaxLimit);
  if (auto actor = given(query.actor)) selection.actor = core::to_lower_full(*actor);
  if (auto action = given(query.action)) selection.action = core::to_lower_full(*action);
  return selection;
}

std::string activity_audit_body(std::vector<ActivityAuditEntry> activity, std::vector<ActivityAuditEntry> auth,
                                const ActivityAuditSelection& selection) {
  std::vector<ActivityAuditEntry> window = newest_first(std::move(activity), std::move(auth), selection.limit);

  std::set<std::string, std::less<>> actors, actions, outcomes;
  for (const ActivityAuditEntry& entry : window) {
    actors.insert(entry.actor);
    actions.insert(entry.action);
    outcomes.emplace(outcome_name(entry.failed));
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.plain_key("entries");
  w.begin_array();
  for (const ActivityAuditEntry& entry : window) {
    if (!selected(entry, selection)) continue;
    w.element();
    write_entry(w, entry);
  }
  w.end_array();
  write_texts(w, "actors", actors);
  write_texts(w, "actions", actions);
  write_texts(w, "outcomes", outcomes);
  w.plain_key("total_unfiltered");
  w.unsigned_integer(window.size());
  w.end_object();
  return out;
}

asio::awaitable<http::Reply> get_activity_audit(const std::string& home, const http::Request& request,
                                                core::BlockingPool& pool, core::FileSystem& files) {
  auto query = http::read_query<http::ActivityAuditQuery>(request);
  if (!query) co_return std::move(query.error());
  auto selection = activity_audit_selection(*query);
  if (!selection) co_return http::error_response(400, selection.error());
  std::string body = co_await core::blocking(pool, [&home, &selection, &files] {
    const auto limit = static_cast<std::size_t>(selection->limit);
    auto activity = parse_log(tovrin::activity_log_in(home), limit, ActivityAuditSource::activity_log, files);
    auto auth = parse_log(dashboard_auth_log_path(home), limit, ActivityAuditSource::agent_auth_log, files);
    return activity_audit_body(std::move(activity), std::move(auth), *selection);
  });
  co_return http::json_reply(std::move(body));
}

void register_activity_audit_routes(http::Router& router, std::string home, const core::ServiceContext& context) {
  router.get("/api/activity-audit",
             [home = std::move(home), pool = &context.blocking, files = &context.files](http::Request& request) {
               return get_activity_audit(home, request, *pool, *files);
             });
}

}  // namespace ombrel::tasks
