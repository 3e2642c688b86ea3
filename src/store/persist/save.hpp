#pragma once

// Saving the store: snapshot (under the caller's store lock), serialise
// (attachment data to files, pending run events to their logs, free text
// redacted in the copy) and replace store.json atomically.
//
// Every snapshot carries a generation number taken under the store lock, so
// generations follow the order of the states they copy. Writes of the store
// file are serialised by its StoreFile, each through a temporary file of its
// own, and a write whose generation is older than the last one written is
// skipped: a slow background write can never put an older state over a
// newer one.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "store/app_store.hpp"
#include "store/places.hpp"
#include "store/service.hpp"
#include "store/persist/store_file.hpp"

namespace ombrel::store {

struct PendingAttachmentWrite {
  std::string session_key;
  std::string message_id;
  std::string attachment_id;
  records::ChatImageAttachment attachment;  // with its inline data
};

struct AttachmentPathUpdate {
  std::string session_key;
  std::string message_id;
  std::string attachment_id;
  std::string stored_path;
};

struct StoreSnapshot {
  std::shared_ptr<StoreFile> file;
  // The store with every attachment's data_url emptied and no run events.
  AppStore store;
  std::vector<PendingAttachmentWrite> pending_attachments;
  std::unordered_map<std::string, std::vector<records::ChatRunEvent>> pending_run_events;
  std::uint64_t generation = 0;
};

struct SerializedStore {
  std::string bytes;
  std::vector<AttachmentPathUpdate> attachment_updates;
  std::shared_ptr<StoreFile> file;
  std::uint64_t generation = 0;
};

// The extension (without the dot) of a saved attachment: the known content
// types by exact match, else the file name's last extension when it is at
// most 12 ASCII letters or digits (kept as written; empty after a final
// "."), else "bin". The store's files and the chat launch's share it.
std::string attachment_extension(std::string_view content_type, std::string_view filename);

// The file an attachment's data goes to: the id with every character other
// than an ASCII letter, digit or "-" replaced by "_", a "-" and 16 hex digits
// of a digest of the raw id and the data, then "." and the extension from the
// content type (or the file name, or "bin"). Ids that clean up to the same
// text ("a/b", "a:b", "a_b") thus never share a file, and a file that exists
// under the name was written for this id with this data.
std::string attachment_file_name(const records::ChatImageAttachment& attachment);

// Moves inline data to a file in `directory`. Afterwards `stored_path` names
// the file and `data_url` is empty; when the data cannot be decoded or
// written the attachment is left as it was (a line on `diag` says why). A
// value that is not a data URL at all is dropped.
void externalize_attachment_data_urls(records::ChatImageAttachment& attachment, std::string_view directory,
                                      const core::DiagOutput& diag);

// Copies the store for a save. Call under the store lock (read access is
// enough). Touches no file: attachments whose files are known to exist and
// run events known to be logged are left out, everything else is copied
// and settled by serialize_store. Message lists are shared with the store
// (records::MessageList), not copied, unless they hold inline attachment
// data. Never fails.
StoreSnapshot snapshot_store(const AppStore& store, std::shared_ptr<StoreFile> file,
                             const RunEventRegistry& run_events, const AttachmentFiles& known_files);

// The file's bytes, after writing attachment files and appending pending run
// events (those effects stay even when a later step fails). Does the disk
// work the snapshot left out; run it without the store lock where it can.
core::Result<SerializedStore> serialize_store(StoreSnapshot snapshot, RunEventRegistry& run_events,
                                             AttachmentFiles& known_files);

// Writes the serialised store to its file (StoreFile::write) and hands the
// buffer back for the next save.
core::Result<void> write_serialized_store(SerializedStore& serialized);

// Sets the stored_path of each named attachment (skipping any that is gone).
void apply_attachment_updates(AppStore& store, std::span<const AttachmentPathUpdate> updates);

}  // namespace ombrel::store
