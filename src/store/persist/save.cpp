#include "store/persist/save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"
#include "store/files.hpp"
#include "store/paths.hpp"
#include "store/logs/run_events.hpp"
#include "store/store_writes.hpp"

namespace ombrel::store {

namespace {

bool is_safe_id_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string safe_attachment_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  std::size_t i = 0;
  while (i < id.size()) {
    const core::Utf8Step step = core::utf8_decode_at(id, i);
    out.push_back(step.valid && is_safe_id_char(step.scalar) ? id[i] : '_');
    i += step.length;
  }
  return out;
}

bool is_bare_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name != "." && name != "..";
}

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The inline data, when `data_url` is a canonical Base64 data URL.
std::optional<std::string> decode_data_url(std::string_view data_url) {
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = data_url.substr(0, comma);
  if (header.size() < 5 || !header.starts_with("data:") || header.find(";base64") == std::string_view::npos) {
    return std::nullopt;
  }
  auto bytes = core::base64_decode(data_url.substr(comma + 1), core::Base64Mode::kStrict);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

records::ChatImageAttachment* find_attachment(AppStore& store, std::string_view session_key,
                                              std::string_view message_id, std::string_view attachment_id) {
  auto list = store.messages.find(std::string(session_key));
  if (list == store.messages.end()) return nullptr;
  const records::MessageList& messages = list->second;
  auto message =
      std::find_if(messages.begin(), messages.end(), [&](const records::Message& m) { return m.id == message_id; });
  if (message == messages.end() || !message->attachments) return nullptr;
  const auto& attachments = *message->attachments;
  auto found = std::find_if(attachments.begin(), attachments.end(),
                            [&](const records::ChatImageAttachment& a) { return a.id == attachment_id; });
  if (found == attachments.end()) return nullptr;
  const auto message_at = static_cast<std::size_t>(message - messages.begin());
  const auto attachment_at = static_cast<std::size_t>(found - attachments.begin());
  // Found: only now is the list made this store's own to change.
  return &(*list->second.edit()[message_at].attachments)[attachment_at];
}

// A copy of the list whose attachments carry no inline data.
records::MessageList::Items without_inline_data(const records::MessageList& list) {
  records::MessageList::Items out;
  out.reserve(list.size());
  for (const auto& message : list) {
    if (!message.attachments) {
      out.push_back(message);
      continue;
    }
    static_assert(records::kMessageFieldCount == 13, "a new Message field must be copied here too");
    records::Message m;
    m.id = message.id;
    m.session_id = message.session_id;
    m.role = message.role;
    m.content = message.content;
    m.provider = message.provider;
    m.model = message.model;
    m.created_at = message.created_at;
    m.tool_calls = message.tool_calls;
    m.execution_details = message.execution_details;
    m.execution_events = message.execution_events;
    m.client_message_id = message.client_message_id;
    m.reasoning = message.reasoning;
    auto& attachments = m.attachments.emplace();
    attachments.reserve(message.attachments->size());
    for (const auto& a : *message.attachments) {
      attachments.push_back(records::ChatImageAttachment{a.id, a.filename, a.content_type, {}, a.stored_path});
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string redact_stored_text(std::string_view text) {
  return redaction::redact_text(text, redaction::PathPolicy::Label, true).text;
}

json::Value redact_stored_json(json::Value value) {
  return redaction::redact_json_strings(std::move(value), redaction::PathPolicy::Label);
}

void redact_snapshot(AppStore& store) {
  for (auto& [key, run] : store.chat_runs) {
    if (run.error_summary) run.error_summary = redact_stored_text(*run.error_summary);
    if (run.provider_recovery_reason) run.provider_recovery_reason = redact_stored_text(*run.provider_recovery_reason);
  }
  for (auto& [key, events] : store.task_activity_events) {
    for (auto& e : events) {
      e.summary = redact_stored_text(e.summary);
      e.payload = redact_stored_json(std::move(e.payload));
    }
  }
  for (auto& a : store.activities) {
    a.message = redact_stored_text(a.message);
    if (a.details) a.details = redact_stored_json(std::move(*a.details));
  }
  for (auto& [key, job] : store.cron_jobs) {
    if (job.last_error) job.last_error = redact_stored_text(*job.last_error);
  }
  for (auto& run : store.cron_runs) {
    if (run.output) run.output = redact_stored_text(*run.output);
    if (run.error) run.error = redact_stored_text(*run.error);
  }
}

// Appends the pending events of every run to its log, each under its file's
// mutex with the count taken again there, so overlapping saves append each
// event once.
void sync_pending_run_events(RunEventRegistry& registry, const std::string& store_path,
                             const std::unordered_map<std::string, std::vector<records::ChatRunEvent>>& pending) {
  std::size_t total = 0;
  const std::string dir = run_events_dir(store_path);
  for (const auto& [run_id, events] : pending) {
    auto file_lock = registry.file_lock(store_path, run_id);
    std::lock_guard lock(*file_lock);
    const std::uint64_t count = registry.synced_count(store_path, run_id);
    std::vector<records::ChatRunEvent> selected;
    std::uint64_t top = 0;
    for (const auto& e : events) {
      if (e.event_id > count) {
        selected.push_back(e);
        top = std::max(top, e.event_id);
      }
    }
    if (selected.empty()) continue;
    if (registry.ensure_folder(dir) != 0) continue;
    const std::string log = run_events_log_path(store_path, run_id);
    auto appended = append_run_event_lines(log, selected);
    if (!appended && appended.error().errno_value == ENOENT && registry.ensure_folder(dir, true) == 0) {
      appended = append_run_event_lines(log, selected);
    }
    if (auto& r = appended; !r) {
      registry.diag().line("[chat-run-events] failed to sync run '" + run_id + "' events to disk: " +
                           r.error().message);
      continue;
    }
    registry.record_synced(store_path, run_id, top);
    total += selected.size();
  }
  if (total > 0) {
    registry.diag().line("[chat-run-events] synced " + std::to_string(total) + " run event(s) to the durable log");
  }
}

std::string parent_folder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace

std::string attachment_extension(std::string_view content_type, std::string_view filename) {
  static constexpr std::pair<std::string_view, std::string_view> kByType[] = {
      {"image/jpg", "jpg"},        {"image/jpeg", "jpg"},      {"image/png", "png"},
      {"image/gif", "gif"},        {"image/webp", "webp"},     {"image/avif", "avif"},
      {"text/plain", "txt"},       {"text/markdown", "md"},    {"application/pdf", "pdf"},
      {"application/zip", "zip"},  {"application/json", "json"},
  };
  for (const auto& [type, ext] : kByType) {
    if (content_type == type) return std::string(ext);
  }
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string::npos) return "bin";
  std::string_view ext = filename.substr(dot + 1);
  if (ext.size() <= 12 && std::all_of(ext.begin(), ext.end(), is_ascii_alnum)) return std::string(ext);
  return "bin";
}

std::string attachment_file_name(const records::ChatImageAttachment& attachment) {
  std::string keyed = attachment.id;
  keyed.push_back('\0');
  keyed += attachment.data_url;
  const std::string digest = core::sha256_hex(keyed).substr(0, 16);
  return safe_attachment_id(attachment.id) + "-" + digest + "." +
         attachment_extension(attachment.content_type, attachment.filename);
}

void externalize_attachment_data_urls(records::ChatImageAttachment& attachment, std::string_view directory,
                                      const core::DiagOutput& diag) {
  if (attachment.id.empty()) {
    attachment.data_url.clear();
    return;
  }
  const std::string name = attachment_file_name(attachment);
  const std::string target = join_path(directory, name);
  if (path_exists(target)) {
    attachment.stored_path = name;
    attachment.data_url.clear();
    return;
  }
  if (auto bytes = decode_data_url(attachment.data_url)) {
    const int dir_err = create_private_dirs(directory, true);
    auto written = dir_err == 0 ? core::write_file_atomic(target, *bytes, kPrivateFileMode)
                                : core::Result<void>(core::fail(os_error_text(dir_err)));
    if (written) {
      attachment.stored_path = name;
      attachment.data_url.clear();
    } else {
      diag.line("[chat-attachments] outcome=degraded class=write_failed id=" + attachment.id);
    }
    return;
  }
  if (attachment.data_url.empty() || attachment.data_url.starts_with("data:")) {
    diag.line("[chat-attachments] outcome=degraded class=base64_decode_failed id=" + attachment.id);
    return;
  }
  // Not a data URL at all (a web address, say): nothing to keep inline.
  if (!attachment.stored_path) attachment.stored_path = name;
  attachment.data_url.clear();
}

StoreSnapshot snapshot_store(const AppStore& store, std::shared_ptr<StoreFile> file,
                             const RunEventRegistry& run_events, const AttachmentFiles& known_files) {
  // Runs under the store's lock: memory only. Whether an attachment's file
  // is on disk and how far each run's log goes are settled on the blocking
  // pool (serialize_store); here only what is already known is left out.
  StoreSnapshot snap;
  snap.generation = file->next_generation();
  const std::string& store_path = file->path();

  // The lists holding inline attachment data; the others are shared with
  // the live store, not copied.
  std::vector<const std::string*> with_data;
  for (const auto& [key, list] : store.messages) {
    bool inline_data = false;
    for (const auto& message : list) {
      if (!message.attachments) continue;
      for (const auto& a : *message.attachments) {
        if (a.data_url.empty()) continue;
        inline_data = true;
        const bool stored = a.stored_path && is_bare_file_name(*a.stored_path) && known_files.contains(*a.stored_path);
        if (stored) continue;
        snap.pending_attachments.push_back(PendingAttachmentWrite{key, message.id, a.id, a});
      }
    }
    if (inline_data) with_data.push_back(&key);
  }

  for (const auto& [run_id, events] : store.chat_run_events) {
    if (events.empty()) continue;
    const std::uint64_t count = run_events.known_synced_count(store_path, run_id).value_or(0);
    std::vector<records::ChatRunEvent> newer;
    for (const auto& e : events) {
      if (e.event_id > count) newer.push_back(e);
    }
    if (!newer.empty()) snap.pending_run_events.emplace(run_id, std::move(newer));
  }

  AppStore& copy = snap.store;
  copy.config = store.config;
  copy.agents = store.agents;
  copy.sessions = store.sessions;
  // The inline data stays behind: only queued attachments carry it.
  copy.messages = store.messages;
  for (const std::string* key : with_data) copy.messages[*key] = without_inline_data(store.messages.at(*key));
  copy.chat_runs = store.chat_runs;
  copy.chat_steering = store.chat_steering;
  copy.task_activity_runs = store.task_activity_runs;
  copy.task_activity_events = store.task_activity_events;
  copy.tasks = store.tasks;
  copy.activities = store.activities;
  copy.notes = store.notes;
  copy.instances = store.instances;
  copy.groups = store.groups;
  copy.cron_jobs = store.cron_jobs;
  copy.cron_runs = store.cron_runs;
  copy.rules = store.rules;

  snap.file = std::move(file);
  return snap;
}

core::Result<SerializedStore> serialize_store(StoreSnapshot snapshot, RunEventRegistry& run_events,
                                             AttachmentFiles& known_files) {
  SerializedStore out;
  const std::string& store_path = snapshot.file->path();
  const std::string dir = attachment_dir(store_path);
  for (auto& pending : snapshot.pending_attachments) {
    const auto& stored_path = pending.attachment.stored_path;
    if (stored_path && is_bare_file_name(*stored_path) && path_exists(join_path(dir, *stored_path))) {
      // Already on disk: the snapshot's copy keeps its name and no data.
      known_files.add(*stored_path);
      continue;
    }
    records::ChatImageAttachment processed = std::move(pending.attachment);
    externalize_attachment_data_urls(processed, dir, run_events.diag());
    if (processed.stored_path && processed.data_url.empty() && path_exists(join_path(dir, *processed.stored_path))) {
      known_files.add(*processed.stored_path);
    }
    auto* target = find_attachment(snapshot.store, pending.session_key, pending.message_id, pending.attachment_id);
    if (target == nullptr) continue;
    target->stored_path = processed.stored_path;
    target->data_url = std::move(processed.data_url);
    if (processed.stored_path) {
      out.attachment_updates.push_back(
          AttachmentPathUpdate{pending.session_key, pending.message_id, pending.attachment_id, *processed.stored_path});
    }
  }

  sync_pending_run_events(run_events, store_path, snapshot.pending_run_events);

  redact_snapshot(snapshot.store);

  try {
    out.bytes = snapshot.file->take_buffer();
    serialize_app_store(snapshot.store, out.bytes);
  } catch (const std::exception& e) {
    return core::fail(std::string("Failed to serialize store: ") + e.what());
  }
  out.file = std::move(snapshot.file);
  out.generation = snapshot.generation;
  return out;
}

std::string StoreFile::take_buffer() {
  std::lock_guard lock(buffer_mutex_);
  std::string out = std::move(buffer_);
  buffer_ = std::string();
  out.clear();
  return out;
}

void StoreFile::give_back(std::string buffer) {
  std::lock_guard lock(buffer_mutex_);
  if (buffer.capacity() > buffer_.capacity()) buffer_ = std::move(buffer);
}

core::Result<void> StoreFile::write(std::string_view bytes, std::uint64_t generation) {
  const std::string& path = path_;
  const std::string folder = parent_folder(path);
  if (!folder.empty()) {
    if (int err = create_private_dirs(folder, false)) return core::fail("Failed to create store dir: " + os_error_text(err));
  }

  std::lock_guard lock(write_mutex_);
  // A newer state is already in place.
  if (generation < last_written_) return {};

  core::AtomicWriteOptions options;
  options.mode = kPrivateFileMode;
  // Start-up removes temporary files of saves cut short by their names.
  const std::size_t slash = path.rfind('/');
  options.temp_prefix = with_extension(slash == std::string::npos ? path : path.substr(slash + 1), "json.tmp") + "-";
  core::AtomicWriteStep step = core::AtomicWriteStep::write;
  if (auto written = core::write_file_atomic(path, bytes, options, &step); !written) {
    const core::Error& e = written.error();
    const std::string why = e.errno_value != 0 ? os_error_text(e.errno_value) : std::string("failed to write whole buffer");
    switch (step) {
      case core::AtomicWriteStep::open_folder:
      case core::AtomicWriteStep::create_temp:
      case core::AtomicWriteStep::set_mode:
        return core::fail("Failed to create temp store: " + why, e.code, e.errno_value);
      case core::AtomicWriteStep::write:
        return core::fail("Failed to write temp store: " + why, e.code, e.errno_value);
      case core::AtomicWriteStep::flush:
      case core::AtomicWriteStep::close:
        return core::fail("Failed to sync temp store: " + why, e.code, e.errno_value);
      case core::AtomicWriteStep::rename:
        return core::fail("Failed to replace store: " + why, e.code, e.errno_value);
      case core::AtomicWriteStep::sync_folder:
        // The new file is in place; a folder that cannot be flushed is not
        // the save's failure.
        break;
    }
  }

  last_written_ = std::max(last_written_, generation);
  return {};
}

core::Result<void> write_serialized_store(SerializedStore& serialized) {
  auto written = serialized.file->write(serialized.bytes, serialized.generation);
  serialized.file->give_back(std::move(serialized.bytes));
  return written;
}

core::Result<void> save_store(StoreService& service, const AppStore& store) {
  auto serialized = serialize_store(snapshot_store(store, service.file(), service.run_events(), service.attachment_files()),
                                    service.run_events(), service.attachment_files());
  if (!serialized) return std::unexpected(serialized.error());
  return write_serialized_store(*serialized);
}

void apply_attachment_updates(AppStore& store, std::span<const AttachmentPathUpdate> updates) {
  for (const auto& u : updates) {
    if (auto* a = find_attachment(store, u.session_key, u.message_id, u.attachment_id)) a->stored_path = u.stored_path;
  }
}

}  // namespace ombrel::store
