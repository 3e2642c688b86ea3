#include "kanban/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "json/record.hpp"
#include "store/places.hpp"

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

// Whatever failed below, the operator sees a 500: an errno's kind must not
// pick the status.
core::Error server_error(std::string_view prefix, std::string reason) {
  return core::Error{std::string(prefix) + reason, core::ErrorCode::unspecified};
}

bool is_accepted_type(std::string_view type) {
  for (auto accepted : kAcceptedTypes) {
    if (type == accepted) return true;
  }
  return false;
}


// Printable ASCII without a quotation mark or backslash: the writer's text
// of such a string is the string itself. The images are megabytes long, so
// each block is checked without a branch per byte (the loop vectorises) and
// the answer is looked at once per block.
bool written_as_it_stands(std::string_view text) {
  constexpr std::size_t kBlock = 4096;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t from = 0; from < text.size(); from += kBlock) {
    const std::size_t to = std::min(text.size(), from + kBlock);
    bool refused = false;
    for (std::size_t i = from; i < to; ++i) {
      const unsigned char u = bytes[i];
      refused |= (u < 0x20) | (u > 0x7E) | (u == '"') | (u == '\\');
    }
    if (refused) return false;
  }
  return true;
}

// Moves the data URLs written as they stand out of the records (leaving
// them empty), and puts them back when it goes. Records whose URL needs
// escaping keep it and are printed whole.
class MovedUrls {
 public:
  explicit MovedUrls(Attachments& attachments) : attachments_(attachments) {
    urls_.reserve(attachments_.size());
    for (auto& attachment : attachments_) {
      if (written_as_it_stands(attachment.data_url)) {
        urls_.emplace_back(std::exchange(attachment.data_url, {}));
      } else {
        urls_.emplace_back(std::nullopt);
      }
    }
  }
  ~MovedUrls() {
    for (std::size_t i = 0; i < urls_.size(); ++i) {
      if (urls_[i]) attachments_[i].data_url = std::move(*urls_[i]);
    }
  }
  MovedUrls(const MovedUrls&) = delete;
  MovedUrls& operator=(const MovedUrls&) = delete;
  const std::vector<std::optional<std::string>>& urls() const { return urls_; }

 private:
  Attachments& attachments_;
  std::vector<std::optional<std::string>> urls_;
};

// The manifest's text as pieces: `frame`, printed with the moved data URLs
// left empty, cut after each such record's empty value's opening quotation
// mark, with the URL between. A quotation mark inside any string is escaped,
// so the empty member's text can only be the member itself; records are
// printed in order, and a record printed whole never has an empty URL.
std::optional<std::vector<std::string_view>> manifest_pieces(std::string_view frame,
                                                             const std::vector<std::optional<std::string>>& urls) {
  constexpr std::string_view kEmptyUrl = "\"data_url\": \"\"";
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * urls.size() + 1);
  std::size_t from = 0;
  for (const auto& url : urls) {
    if (!url) continue;
    const std::size_t at = frame.find(kEmptyUrl, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t cut = at + kEmptyUrl.size() - 1;
    pieces.push_back(frame.substr(from, cut - from));
    pieces.push_back(*url);
    from = cut;
  }
  pieces.push_back(frame.substr(from));
  return pieces;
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

core::Result<fs::path> kanban_attachment_manifest_path(const fs::path& data_dir, std::string_view task_id) {
  if (!is_attachment_task_id(task_id)) return core::fail(std::string(kInvalidTaskId), core::ErrorCode::invalid_input);
  const fs::path dir = store::kanban_attachments_dir(data_dir.string(), task_id);
  auto made = core::ensure_private_dir(dir);
  if (!made) return std::unexpected(server_error("Failed to create attachment directory: ", reason_of(made.error())));
  return store::kanban_attachments_manifest(dir.string());
}

core::Result<Attachments> read_kanban_attachments(const fs::path& data_dir, std::string_view task_id) {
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

core::Result<void> write_kanban_attachments(const fs::path& data_dir, std::string_view task_id,
                                            Attachments& attachments) {
  auto path = kanban_attachment_manifest_path(data_dir, task_id);
  if (!path) return std::unexpected(std::move(path.error()));
  // The images are most of the manifest, and copying tens of megabytes into
  // one new text costs about as much as writing the file. So the text is
  // made with every data URL that is written as it stands (printable ASCII
  // without a quotation mark or backslash, as Base64 always is) left empty,
  // and the file is written as the pieces of that text with each URL handed
  // over from the record in between. The URLs are moved out for the
  // printing and back before returning.
  MovedUrls urls(attachments);
  std::string frame;
  try {
    json::append_text(frame, attachments, json::Layout::pretty);
  } catch (const std::exception& e) {
    return std::unexpected(server_error("Failed to serialize attachment manifest: ", e.what()));
  }
  auto pieces = manifest_pieces(frame, urls.urls());
  if (!pieces) return std::unexpected(server_error("Failed to serialize attachment manifest: ", "layout not recognised"));
  std::size_t size = 0;
  for (auto piece : *pieces) size += piece.size();
  if (size > kMaxAttachmentManifestBytes) {
    return core::fail(std::string(kAttachmentManifestFull), core::ErrorCode::too_large);
  }
  core::AtomicWriteOptions options;
  options.mode = 0600;
  auto written = core::write_file_atomic(*path, *pieces, options);
  if (!written) return std::unexpected(server_error("Failed to persist attachment manifest: ", reason_of(written.error())));
  return {};
}

core::Result<records::KanbanTaskAttachment> checked_attachment(
    CreateKanbanTaskAttachmentPayload payload) {
  std::string filename(core::trim(payload.filename));
  std::string content_type = core::ascii_lower(core::trim(payload.content_type));
  if (filename.empty()) return core::fail(std::string(kAttachmentFilenameRequired), core::ErrorCode::invalid_input);
  auto media_type = data_url_media_type(payload.data_url);
  if (!is_accepted_type(content_type) || !media_type || *media_type != content_type) {
    return core::fail(std::string(kUnsupportedAttachmentType), core::ErrorCode::invalid_input);
  }
  if (payload.data_url.size() > kMaxAttachmentDataUrlBytes) {
    return core::fail(std::string(kAttachmentTooLarge), core::ErrorCode::too_large);
  }
  records::KanbanTaskAttachment record;
  record.filename = std::move(filename);
  record.content_type = std::move(content_type);
  record.data_url = std::move(payload.data_url);
  return record;
}

core::Result<records::KanbanTaskAttachment> append_attachment(const fs::path& data_dir, const std::string& task_id,
                                                              records::KanbanTaskAttachment record,
                                                              const core::Clock& clock) {
  record.id = core::uuid_v4();
  record.created_at =
      core::DateTime::from_time_point(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
  auto existing = read_kanban_attachments(data_dir, task_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  existing->push_back(std::move(record));
  auto written = write_kanban_attachments(data_dir, task_id, *existing);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(existing->back());
}

}  // namespace ombrel::kanban
