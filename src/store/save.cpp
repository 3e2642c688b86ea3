#include "store/save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>

#include "core/crypto.hpp"
#include "core/diag.hpp"
#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"
#include "store/files.hpp"
#include "store/paths.hpp"
#include "store/run_events.hpp"

namespace ombrel::store {

namespace {

std::atomic<std::uint64_t> g_generation{0};

// One writer of store files at a time, and the newest generation written to
// each path. Never destroyed: a save may still run on a pool thread while
// the process exits.
struct StoreFileWrites {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint64_t> last_written;
};

StoreFileWrites& store_file_writes() {
  static auto* s = new StoreFileWrites;
  return *s;
}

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

std::string attachment_extension(const records::ChatImageAttachment& a) {
  static constexpr std::pair<std::string_view, std::string_view> kByType[] = {
      {"image/jpg", "jpg"},        {"image/jpeg", "jpg"},      {"image/png", "png"},
      {"image/gif", "gif"},        {"image/webp", "webp"},     {"image/avif", "avif"},
      {"text/plain", "txt"},       {"text/markdown", "md"},    {"application/pdf", "pdf"},
      {"application/zip", "zip"},  {"application/json", "json"},
  };
  for (const auto& [type, ext] : kByType) {
    if (a.content_type == type) return std::string(ext);
  }
  const std::size_t dot = a.filename.rfind('.');
  if (dot == std::string::npos) return "bin";
  std::string_view ext = std::string_view(a.filename).substr(dot + 1);
  if (ext.size() <= 12 && std::all_of(ext.begin(), ext.end(), is_ascii_alnum)) return std::string(ext);
  return "bin";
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
  auto message = std::find_if(list->second.begin(), list->second.end(),
                              [&](const records::Message& m) { return m.id == message_id; });
  if (message == list->second.end() || !message->attachments) return nullptr;
  auto& attachments = *message->attachments;
  auto found = std::find_if(attachments.begin(), attachments.end(),
                            [&](const records::ChatImageAttachment& a) { return a.id == attachment_id; });
  return found == attachments.end() ? nullptr : &*found;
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

// Appends the pending events of every run to its log, each under its run's
// mutex with the count taken again there, so overlapping saves append each
// event once.
void sync_pending_run_events(const std::string& store_path,
                             const std::unordered_map<std::string, std::vector<records::ChatRunEvent>>& pending) {
  std::size_t total = 0;
  const std::string dir = run_events_dir(store_path);
  for (const auto& [run_id, events] : pending) {
    auto run_lock = run_events_file_lock(run_id);
    std::lock_guard lock(*run_lock);
    const std::uint64_t count = run_events_synced_count(store_path, run_id);
    std::vector<records::ChatRunEvent> selected;
    std::uint64_t top = 0;
    for (const auto& e : events) {
      if (e.event_id > count) {
        selected.push_back(e);
        top = std::max(top, e.event_id);
      }
    }
    if (selected.empty()) continue;
    if (create_private_dirs(dir, true) != 0) continue;
    if (auto r = append_run_event_lines(run_events_log_path(store_path, run_id), selected); !r) {
      core::write_diag_line("[chat-run-events] failed to sync run '" + run_id + "' events to disk: " + r.error().message);
      continue;
    }
    record_run_events_synced(run_id, top);
    total += selected.size();
  }
  if (total > 0) {
    core::write_diag_line("[chat-run-events] synced " + std::to_string(total) + " run event(s) to the durable log");
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

std::string parent_folder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace

std::uint64_t next_store_generation() { return g_generation.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string attachment_dir(std::string_view store_path) { return store_sibling(store_path, kAttachmentDirName); }

std::string attachment_file_name(const records::ChatImageAttachment& attachment) {
  std::string keyed = attachment.id;
  keyed.push_back('\0');
  keyed += attachment.data_url;
  const std::string digest = core::sha256_hex(keyed).substr(0, 16);
  return safe_attachment_id(attachment.id) + "-" + digest + "." + attachment_extension(attachment);
}

void externalize_attachment_data_urls(records::ChatImageAttachment& attachment, std::string_view directory) {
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
      core::write_diag_line("[chat-attachments] outcome=degraded class=write_failed id=" + attachment.id);
    }
    return;
  }
  if (attachment.data_url.empty() || attachment.data_url.starts_with("data:")) {
    core::write_diag_line("[chat-attachments] outcome=degraded class=base64_decode_failed id=" + attachment.id);
    return;
  }
  // Not a data URL at all (a web address, say): nothing to keep inline.
  if (!attachment.stored_path) attachment.stored_path = name;
  attachment.data_url.clear();
}

StoreSnapshot snapshot_store(const AppStore& store, std::string store_path) {
  StoreSnapshot snap;
  snap.generation = next_store_generation();
  const std::string dir = attachment_dir(store_path);

  for (const auto& [key, list] : store.messages) {
    for (const auto& message : list) {
      if (!message.attachments) continue;
      for (const auto& a : *message.attachments) {
        if (a.data_url.empty()) continue;
        const bool stored = a.stored_path && is_bare_file_name(*a.stored_path) &&
                            path_exists(join_path(dir, *a.stored_path));
        if (stored) continue;
        snap.pending_attachments.push_back(PendingAttachmentWrite{key, message.id, a.id, a});
      }
    }
  }

  for (const auto& [run_id, events] : store.chat_run_events) {
    if (events.empty()) continue;
    const std::uint64_t count = run_events_synced_count(store_path, run_id);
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
  copy.messages.reserve(store.messages.size());
  for (const auto& [key, list] : store.messages) {
    auto& out = copy.messages[key];
    out.reserve(list.size());
    for (const auto& message : list) {
      if (!message.attachments) {
        out.push_back(message);
        continue;
      }
      static_assert(records::kMessageFieldCount == 13,
                    "a new Message field must be copied here too");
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
  }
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

  snap.store_path = std::move(store_path);
  return snap;
}

core::Result<SerializedStore> serialize_store(StoreSnapshot snapshot) {
  SerializedStore out;
  const std::string dir = attachment_dir(snapshot.store_path);
  for (auto& pending : snapshot.pending_attachments) {
    records::ChatImageAttachment processed = std::move(pending.attachment);
    externalize_attachment_data_urls(processed, dir);
    auto* target = find_attachment(snapshot.store, pending.session_key, pending.message_id, pending.attachment_id);
    if (target == nullptr) continue;
    target->stored_path = processed.stored_path;
    target->data_url = std::move(processed.data_url);
    if (processed.stored_path) {
      out.attachment_updates.push_back(
          AttachmentPathUpdate{pending.session_key, pending.message_id, pending.attachment_id, *processed.stored_path});
    }
  }

  sync_pending_run_events(snapshot.store_path, snapshot.pending_run_events);

  redact_snapshot(snapshot.store);

  try {
    out.bytes = serialize_app_store(snapshot.store);
  } catch (const std::exception& e) {
    return core::fail(std::string("Failed to serialize store: ") + e.what());
  }
  out.store_path = std::move(snapshot.store_path);
  out.generation = snapshot.generation;
  return out;
}

core::Result<void> write_store_atomically(std::string_view path_view, std::string_view bytes,
                                          std::uint64_t generation) {
  const std::string path(path_view);
  const std::string folder = parent_folder(path);
  if (!folder.empty()) {
    if (int err = create_private_dirs(folder, false)) return core::fail("Failed to create store dir: " + os_error_text(err));
  }

  auto& writes = store_file_writes();
  std::lock_guard lock(writes.mutex);
  if (auto it = writes.last_written.find(path); it != writes.last_written.end() && generation < it->second) {
    // A newer state is already in place.
    return {};
  }

  const std::string temp = with_extension(path, "json.tmp") + "-" + core::hex_encode(core::random_bytes(8));
  Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (file.get() < 0) return core::fail("Failed to create temp store: " + os_error_text(errno));
  // Each save has a temporary file of its own, so one left behind by a
  // failure would never be reused: remove it.
  bool renamed = false;
  struct RemoveTemp {
    const std::string& temp;
    const bool& renamed;
    ~RemoveTemp() {
      if (!renamed) ::unlink(temp.c_str());
    }
  } remove_temp{temp, renamed};

  if (::fchmod(file.get(), kPrivateFileMode) != 0) return core::fail("Failed to create temp store: " + os_error_text(errno));

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(file.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail("Failed to write temp store: " + os_error_text(errno));
    }
    if (n == 0) return core::fail("Failed to write temp store: failed to write whole buffer");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // fsync on Linux asks the device to flush its cache too (what a full
  // flush is elsewhere).
  while (::fsync(file.get()) != 0) {
    if (errno != EINTR) return core::fail("Failed to sync temp store: " + os_error_text(errno));
  }
  if (file.close() != 0) return core::fail("Failed to sync temp store: " + os_error_text(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return core::fail("Failed to replace store: " + os_error_text(errno));
  renamed = true;

  // The rename is durable once the folder is flushed; a failure here is not
  // the save's failure, the new file is in place.
  const std::string dir = folder.empty() ? std::string(".") : folder;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    while (::fsync(dfd) != 0 && errno == EINTR) {
    }
    ::close(dfd);
  }

  auto [it, inserted] = writes.last_written.try_emplace(path, generation);
  if (!inserted) it->second = std::max(it->second, generation);
  return {};
}

core::Result<void> save_store(const AppStore& store) {
  std::string path;
  try {
    path = store_json_path();
  } catch (const FatalPathError& e) {
    return core::fail(e.message);
  }
  auto serialized = serialize_store(snapshot_store(store, path));
  if (!serialized) return std::unexpected(serialized.error());
  return write_store_atomically(serialized->store_path, serialized->bytes, serialized->generation);
}

void apply_attachment_updates(AppStore& store, std::span<const AttachmentPathUpdate> updates) {
  for (const auto& u : updates) {
    if (auto* a = find_attachment(store, u.session_key, u.message_id, u.attachment_id)) a->stored_path = u.stored_path;
  }
}

}  // namespace ombrel::store
