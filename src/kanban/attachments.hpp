#pragma once

// Images the operator attaches to kanban tasks. The platform's board has no
// place for them, so the service keeps them itself: one manifest per task,
// "<data folder>/kanban-attachments/<task id>/attachments.json", holding
// every attachment of the task (its image inline as the data URL the client
// sent), oldest first. Records are only ever appended.
//
// The routes that list and add them are in kanban/attachment_routes.hpp.
// Task folders are 0700 and manifests 0600, replaced atomically, so a failed
// write leaves the previous manifest whole.

#include <cstddef>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"
#include "records/work/tasks.hpp"

namespace ombrel::kanban {

// The largest data URL, "data:" header included.
inline constexpr std::size_t kMaxAttachmentDataUrlBytes = 8 * 1024 * 1024;
// An add may not grow a manifest beyond this: the listing has to pass the
// reply boundary's 64 MiB with room to spare.
inline constexpr std::size_t kMaxAttachmentManifestBytes = 48 * 1024 * 1024;
// A manifest larger than this is not read at all.
inline constexpr std::size_t kMaxAttachmentManifestReadBytes = 64 * 1024 * 1024;
// A full 8 MiB data URL with the body's two other members.
inline constexpr std::size_t kAttachmentAddBodyLimit = 9 * 1024 * 1024;
inline constexpr std::size_t kMaxAttachmentTaskIdBytes = 160;

inline constexpr std::string_view kInvalidTaskId = "Invalid task id";
inline constexpr std::string_view kAttachmentFilenameRequired = "Attachment filename is required";
inline constexpr std::string_view kUnsupportedAttachmentType =
    "Only PNG, JPEG, WebP, GIF, or AVIF image attachments are supported";
inline constexpr std::string_view kAttachmentTooLarge = "Image attachment exceeds 8 MB";
inline constexpr std::string_view kAttachmentManifestFull = "Attachment manifest limit reached";
inline constexpr std::string_view kAttachmentLockUnavailable = "Attachment manifest lock is unavailable";

// The body of the add route: three required texts.
struct CreateKanbanTaskAttachmentPayload {
  std::string filename;
  std::string data_url;
  std::string content_type;
};

// Serialises all manifest work of every task in the process. A holder that
// fails abnormally inside the critical section leaves the lock unusable, and
// every later attachment request is refused until the service restarts: the
// manifest it was working on is in an unknown state.
class KanbanAttachmentManifestLock {
 public:
  // fn's result, or nothing when the lock is unusable (or fn threw, which
  // makes it so). Blocks: run it on the blocking pool.
  template <class F>
  auto with(F&& fn) -> std::optional<std::invoke_result_t<F&>> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      return fn();
    } catch (...) {
      poisoned_ = true;
      return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

// Allowed task ids: 1 to 160 bytes, no "/", "\", "..", control character,
// and not ".".
bool is_attachment_task_id(std::string_view task_id);

// The media type of a "data:" URL (lower-case scheme, a comma after the
// header), trimmed and lower-cased; nothing when there is none.
std::optional<std::string> data_url_media_type(std::string_view data_url);

// The manifest's path after checking the id and creating the task's folder
// (0700); invalid_input "Invalid task id" or an unspecified failure.
core::Result<std::filesystem::path> kanban_attachment_manifest_path(const std::filesystem::path& data_dir,
                                                                    std::string_view task_id);
// The caller holds the manifest lock around these two. The write hands the
// records' data URLs to the file without copying them into the text; they
// are moved out while it runs and are back when it returns.
core::Result<std::vector<records::KanbanTaskAttachment>> read_kanban_attachments(
    const std::filesystem::path& data_dir, std::string_view task_id);
core::Result<void> write_kanban_attachments(const std::filesystem::path& data_dir, std::string_view task_id,
                                            std::vector<records::KanbanTaskAttachment>& attachments);

// The attachments of one service: where they live, their one lock and the
// clock that stamps them.
class KanbanAttachmentStore {
 public:
  KanbanAttachmentStore(std::filesystem::path data_dir, const core::Clock& clock, core::BlockingPool& pool)
      : data_dir_(std::move(data_dir)), clock_(clock), pool_(pool) {}

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const core::Clock& clock() const { return clock_; }
  // Where the manifest is read and written.
  core::BlockingPool& pool() const { return pool_; }
  KanbanAttachmentManifestLock& kanban_attachment_manifest_lock() { return lock_; }

 private:
  std::filesystem::path data_dir_;
  const core::Clock& clock_;
  core::BlockingPool& pool_;
  KanbanAttachmentManifestLock lock_;
};

// The request's checks, before the task id is looked at: filename, then
// type, then size.
core::Result<records::KanbanTaskAttachment> checked_attachment(CreateKanbanTaskAttachmentPayload payload);

// Under the manifest lock: read, append, write.
core::Result<records::KanbanTaskAttachment> append_attachment(const std::filesystem::path& data_dir,
                                                              const std::string& task_id,
                                                              records::KanbanTaskAttachment record,
                                                              const core::Clock& clock);

}  // namespace ombrel::kanban

OMBREL_JSON_DECLARE_CODEC(ombrel::kanban::CreateKanbanTaskAttachmentPayload);
