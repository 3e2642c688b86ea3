#include "store/persist/load.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/diag.hpp"
#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "redaction/registry.hpp"
#include "store/files.hpp"
#include "store/paths.hpp"
#include "store/logs/run_events.hpp"
#include "store/persist/save.hpp"

namespace ombrel::store {

namespace {

constexpr std::string_view kReaderLabel = "json";

std::string unreadable_message(std::string_view path, std::string_view error) {
  return "store at " + std::string(path) + " is unreadable (io: " + std::string(error) +
         "); refusing to start with an empty in-memory store because a later persist would overwrite it";
}

// Copies the store aside, private whatever the original's mode: it holds the
// same chat contents. 0 on success, else the error number.
int copy_file_private(const std::string& from, const std::string& to) {
  auto bytes = read_whole_file(from);
  if (!bytes) return bytes.error();
  auto written = core::write_file_atomic(to, *bytes, kPrivateFileMode);
  if (written) return 0;
  return written.error().errno_value != 0 ? written.error().errno_value : EIO;
}

bool is_finished(records::ChatRunStatus status) {
  using S = records::ChatRunStatus;
  return status == S::completed || status == S::failed_visible || status == S::cancelled_by_user;
}

template <class Events>
std::uint64_t highest_event_id(const Events& events) {
  std::uint64_t top = 0;
  for (const auto& e : events) top = std::max(top, e.event_id);
  return top;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Older versions kept run events inside the store file.
void externalize_legacy_run_events(const AppStore& store, const std::string& store_path, RunEventRegistry& registry) {
  const std::string dir = run_events_dir(store_path);
  std::size_t migrated = 0;
  for (const auto& [run_id, events] : store.chat_run_events) {
    if (events.empty()) continue;
    const std::string log = run_events_log_path(store_path, run_id);
    if (exists(log)) continue;
    if (create_private_dirs(dir, true) != 0) continue;
    if (!exists(log)) {
      std::string text;
      bool encoded = true;
      for (const auto& e : events) {
        auto line = encode_run_event_line(e);
        if (!line) {
          registry.diag().line("[store-migration] run '" + run_id + "' not externalized: " + line.error().message);
          encoded = false;
          break;
        }
        text += *line;
        text.push_back('\n');
      }
      if (!encoded) continue;
      // Written whole or not at all: a log cut off half-way would read as
      // fewer events than the store held, and they would not be written again.
      if (!core::write_file_atomic(log, text, kPrivateFileMode)) continue;
    }
    ++migrated;
    registry.record_synced(store_path, run_id, highest_event_id(events));
  }
  if (migrated > 0) {
    registry.diag().line("[store-migration] externalized " + std::to_string(migrated) +
                         " legacy chat run event log(s) to " + dir);
  }
}

void rehydrate_run_events(AppStore& store, const std::string& store_path, RunEventRegistry& registry) {
  for (const auto& [run_id, run] : store.chat_runs) {
    if (store.chat_run_events.contains(run_id)) continue;
    auto events = load_run_events(store_path, run_id);
    if (!events || events->empty()) continue;
    registry.record_synced(store_path, run_id, highest_event_id(*events));
    store.chat_run_events.emplace(
        run_id, records::ChatRunEventList(std::make_move_iterator(events->begin()), std::make_move_iterator(events->end())));
  }
}

// Decided from the run's status: the phase is free text and may say
// anything.
void drop_old_finished_run_events(AppStore& store, const std::string& store_path, const core::Clock& clock,
                                  RunEventRegistry& registry) {
  using namespace std::chrono;
  const auto now = core::DateTime::from_time_point(time_point_cast<nanoseconds>(clock.wall_now()));
  for (const auto& [run_id, run] : store.chat_runs) {
    if (!is_finished(run.status)) continue;
    const core::DateTime& reference = run.completed_at ? *run.completed_at : run.updated_at;
    if (core::time_between(reference, now) < seconds(kRunEventRetentionSeconds)) continue;
    registry.release_run(store_path, run_id);
    if (::unlink(run_events_log_path(store_path, run_id).c_str()) == 0) store.chat_run_events.erase(run_id);
  }
}

// The store's own events and, for every run it knows, the highest id in the
// run's log (read once here when the repairs did not already learn it).
std::uint64_t highest_known_event_id(const AppStore& store, const std::string& store_path,
                                     RunEventRegistry& registry) {
  std::uint64_t top = 0;
  for (const auto& [run_id, events] : store.chat_run_events) {
    top = std::max({top, highest_event_id(events), registry.synced_count(store_path, run_id)});
  }
  for (const auto& [run_id, run] : store.chat_runs) {
    if (!store.chat_run_events.contains(run_id)) top = std::max(top, registry.synced_count(store_path, run_id));
  }
  return top;
}

void reconcile_attachments(AppStore& store, const std::string& store_path, const core::DiagOutput& diag) {
  const std::string dir = attachment_dir(store_path);
  for (auto& [key, list] : store.messages) {
    for (auto& message : list.edit()) {
      if (!message.attachments) continue;
      for (auto& a : *message.attachments) {
        if (!a.stored_path && !a.data_url.empty()) {
          records::ChatImageAttachment copy = a;
          externalize_attachment_data_urls(copy, dir, diag);
          a.stored_path = copy.stored_path;
          continue;
        }
        if (a.stored_path && a.data_url.empty() && a.stored_path->find('/') == std::string::npos &&
            a.stored_path->find('\\') == std::string::npos) {
          auto bytes = read_whole_file(join_path(dir, *a.stored_path));
          if (!bytes) continue;
          a.data_url = "data:" + a.content_type + ";base64," + core::base64_encode(*bytes);
        }
      }
    }
  }
}

}  // namespace

std::string quarantine_copy_path(std::string_view store_path, core::Clock::WallTime now) {
  using namespace std::chrono;
  const auto secs = duration_cast<seconds>(now.time_since_epoch()).count();
  return with_extension(store_path, "json.corrupt-" + std::to_string(secs < 0 ? 0 : secs));
}

void remove_stale_store_temps(std::string_view store_path) {
  const std::string prefix = with_extension(store_path, "json.tmp") + "-";
  const std::size_t slash = prefix.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : prefix.substr(0, slash == 0 ? 1 : slash);
  const std::string name_prefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= name_prefix.size() || !name.starts_with(name_prefix)) continue;
    struct stat st{};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(dfd, entry->d_name, 0);
  }
  ::closedir(d);
}

core::Result<AppStore> load_store_at(const std::string& store_path, const core::Clock& clock,
                                     RunEventRegistry& run_events) {
  // Saves cut short by a crash leave their temporary files; the store file
  // itself is whole either way.
  remove_stale_store_temps(store_path);

  auto text = read_whole_file(store_path);
  if (!text) {
    if (text.error() == ENOENT) return default_app_store();
    return core::fail(unreadable_message(store_path, os_error_text(text.error())));
  }
  if (!core::is_valid_utf8(*text)) return core::fail(unreadable_message(store_path, "stream did not contain valid UTF-8"));

  auto parsed = deserialize_app_store(*text);
  if (!parsed) {
    const std::string copy = quarantine_copy_path(store_path, clock.wall_now());
    std::string note;
    if (int err = copy_file_private(store_path, copy); err == 0) {
      note = "; original bytes quarantined at " + copy;
    } else {
      note = "; QUARANTINE COPY FAILED (" + os_error_text(err) + ") \u2014 " + store_path + " still holds the original bytes";
    }
    // The description may quote the file's own text, which may hold a
    // secret; the path stays as it is.
    const std::string description = redaction::redact_text(parsed.error().message, redaction::PathPolicy::None, true).text;
    return core::fail("store at " + store_path + " failed to parse (" + std::string(kReaderLabel) + ": " + description +
                      " at line " + std::to_string(parsed.error().line) + " column " +
                      std::to_string(parsed.error().column) + ")" + note);
  }

  AppStore store = std::move(*parsed);
  externalize_legacy_run_events(store, store_path, run_events);
  rehydrate_run_events(store, store_path, run_events);
  drop_old_finished_run_events(store, store_path, clock, run_events);
  prune_run_event_logs(run_events, store_path, clock);
  reconcile_attachments(store, store_path, run_events.diag());
  store.highest_event_id_at_load = highest_known_event_id(store, store_path, run_events);
  return store;
}

}  // namespace ombrel::store
