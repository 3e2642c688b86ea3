#include "kanban/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "core/blocking.hpp"
#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "http/json_payload.hpp"
#include "json/record.hpp"

template <>
struct ombrel::json::Record<ombrel::kanban::CreateKanbanTaskAttachmentPayload> {
  using T = ombrel::kanban::CreateKanbanTaskAttachmentPayload;
  static constexpr std::string_view name = "CreateKanbanTaskAttachmentPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::filename>("filename"),
      field<&T::data_url>("data_url"),
      field<&T::content_type>("content_type"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::kanban::CreateKanbanTaskAttachmentPayload);

namespace ombrel::kanban {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Attachments = std::vector<records::KanbanTaskAttachment>;

namespace {

constexpr std::string_view kAcceptedTypes[] = {"image/png", "image/jpeg", "image/webp", "image/gif", "image/avif"};

// The operating system's words for a failure, without the path.
std::string reason_of(const core::Error& e) {
  if (e.errno_value == EFBIG) return "file too large";
  if (e.errno_value != 0) return core::errno_text(e.errno_value);
  return e.message;
}

http::ApiError server_error(std::string_view prefix, std::string reason) {
  return http::ApiError{500, std::string(prefix) + reason};
}

bool is_accepted_type(std::string_view type) {
  for (auto accepted : kAcceptedTypes) {
    if (type == accepted) return true;
  }
  return false;
}

// The request's checks, before the task id is looked at: filename, then
// type, then size.
std::expected<records::KanbanTaskAttachment, http::ApiError> checked_attachment(
    CreateKanbanTaskAttachmentPayload payload) {
  std::string filename(core::trim(payload.filename));
  std::string content_type = core::ascii_lower(core::trim(payload.content_type));
  if (filename.empty()) return std::unexpected(http::ApiError{400, std::string(kAttachmentFilenameRequired)});
  auto media_type = data_url_media_type(payload.data_url);
  if (!is_accepted_type(content_type) || !media_type || *media_type != content_type) {
    return std::unexpected(http::ApiError{400, std::string(kUnsupportedAttachmentType)});
  }
  if (payload.data_url.size() > kMaxAttachmentDataUrlBytes) {
    return std::unexpected(http::ApiError{413, std::string(kAttachmentTooLarge)});
  }
  records::KanbanTaskAttachment record;
  record.filename = std::move(filename);
  record.content_type = std::move(content_type);
  record.data_url = std::move(payload.data_url);
  return record;
}

using AddOutcome = std::expected<records::KanbanTaskAttachment, http::ApiError>;

// Under the manifest lock: read, append, write.
AddOutcome append_attachment(const fs::path& data_dir, const std::string& task_id,
                             records::KanbanTaskAttachment record) {
  record.id = core::uuid_v4();
  record.created_at = core::DateTime::from_time_point(std::chrono::system_clock::now());
  auto existing = read_kanban_attachments(data_dir, task_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  existing->push_back(std::move(record));
  auto written = write_kanban_attachments(data_dir, task_id, *existing);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(existing->back());
}

}  // namespace

bool is_attachment_task_id(std::string_view task_id) {
  if (task_id.empty() || task_id.size() > kMaxAttachmentTaskIdBytes || task_id == ".") return false;
  if (task_id.find("..") != std::string_view::npos) return false;
  for (char c : task_id) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  // Control characters beyond ASCII (U+0080 to U+009F) are refused as well.
  return !core::contains_control(task_id);
}

std::optional<std::string> data_url_media_type(std::string_view data_url) {
  constexpr std::string_view kScheme = "data:";
  if (!data_url.starts_with(kScheme)) return std::nullopt;
  const auto comma = data_url.find(',', kScheme.size());
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = data_url.substr(kScheme.size(), comma - kScheme.size());
  header = header.substr(0, header.find(';'));
  return core::ascii_lower(core::trim(header));
}

std::expected<fs::path, http::ApiError> kanban_attachment_manifest_path(const fs::path& data_dir,
                                                                        std::string_view task_id) {
  if (!is_attachment_task_id(task_id)) return std::unexpected(http::ApiError{400, std::string(kInvalidTaskId)});
  const fs::path dir = data_dir / kAttachmentFolderName / fs::path(std::string(task_id));
  auto made = core::ensure_private_dir(dir);
  if (!made) return std::unexpected(server_error("Failed to create attachment directory: ", reason_of(made.error())));
  return dir / kAttachmentManifestName;
}

std::expected<Attachments, http::ApiError> read_kanban_attachments(const fs::path& data_dir,
                                                                   std::string_view task_id) {
  auto path = kanban_attachment_manifest_path(data_dir, task_id);
  if (!path) return std::unexpected(std::move(path.error()));
  struct stat st{};
  if (::lstat(path->c_str(), &st) != 0) return Attachments{};
  constexpr std::string_view kReadFailed = "Failed to read attachment manifest: ";
  auto fd = core::open_regular_file(*path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(server_error(kReadFailed, reason_of(fd.error())));
  auto bytes = core::read_capped(fd->get(), kMaxAttachmentManifestReadBytes, static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::unexpected(server_error(kReadFailed, reason_of(bytes.error())));
  if (bytes->too_long) return std::unexpected(server_error(kReadFailed, "file too large"));
  auto records = json::from_text<Attachments>(bytes->bytes);
  if (!records) return std::unexpected(server_error("Failed to parse attachment manifest: ", records.error().text()));
  return std::move(*records);
}

std::expected<void, http::ApiError> write_kanban_attachments(const fs::path& data_dir, std::string_view task_id,
                                                             const Attachments& attachments) {
  auto path = kanban_attachment_manifest_path(data_dir, task_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::string bytes;
  try {
    // The images are most of the manifest: room for them up front spares the
    // string's regrowth copies of tens of megabytes.
    std::size_t estimate = 2;
    for (const auto& a : attachments) estimate += a.data_url.size() + a.filename.size() + 256;
    bytes.reserve(estimate);
    json::append_text(bytes, attachments, json::Layout::pretty);
  } catch (const std::exception& e) {
    return std::unexpected(server_error("Failed to serialize attachment manifest: ", e.what()));
  }
  if (bytes.size() > kMaxAttachmentManifestBytes) {
    return std::unexpected(http::ApiError{413, std::string(kAttachmentManifestFull)});
  }
  auto written = core::write_file_atomic(*path, bytes, 0600);
  if (!written) return std::unexpected(server_error("Failed to persist attachment manifest: ", reason_of(written.error())));
  return {};
}

asio::awaitable<http::Reply> list_kanban_task_attachments(std::shared_ptr<KanbanAttachmentStore> store,
                                                          http::Request& request) {
  std::string task_id(request.param("task_id").value_or(""));
  auto listed = co_await core::blocking([store, task_id = std::move(task_id)] {
    return store->kanban_attachment_manifest_lock().with(
        [&] { return read_kanban_attachments(store->data_dir(), task_id); });
  });
  if (!listed) co_return http::error_response(500, kAttachmentLockUnavailable);
  if (!*listed) co_return http::error_response(listed->error());
  try {
    co_return http::json_reply(json::to_text(**listed));
  } catch (const std::exception& e) {
    co_return http::text_reply(500, e.what());
  }
}

asio::awaitable<http::Reply> add_kanban_task_attachment(std::shared_ptr<KanbanAttachmentStore> store,
                                                        http::Request& request) {
  std::string task_id(request.param("task_id").value_or(""));
  auto payload = http::read_json_payload<CreateKanbanTaskAttachmentPayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto record = checked_attachment(std::move(*payload));
  if (!record) co_return http::error_response(record.error());
  auto added = co_await core::blocking([store, task_id = std::move(task_id), record = std::move(*record)]() mutable {
    return store->kanban_attachment_manifest_lock().with(
        [&] { return append_attachment(store->data_dir(), task_id, std::move(record)); });
  });
  if (!added) co_return http::error_response(500, kAttachmentLockUnavailable);
  if (!*added) co_return http::error_response(added->error());
  try {
    co_return http::json_reply(json::to_text(**added));
  } catch (const std::exception& e) {
    co_return http::text_reply(500, e.what());
  }
}

void register_kanban_attachment_routes(http::Router& router, fs::path data_dir) {
  auto store = std::make_shared<KanbanAttachmentStore>(std::move(data_dir));
  http::RouteTraits traits;
  traits.in_owner_broker_set = true;
  router.get("/api/kanban/tasks/:task_id/attachments",
             [store](http::Request& request) { return list_kanban_task_attachments(store, request); }, traits);
  http::Router group;
  group.post("/api/kanban/tasks/:task_id/attachments",
             [store](http::Request& request) { return add_kanban_task_attachment(store, request); }, traits);
  group.body_limit(kAttachmentAddBodyLimit);
  router.merge(std::move(group));
}

}  // namespace ombrel::kanban
