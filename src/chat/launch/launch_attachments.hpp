#pragma once

// A chat turn's attachments on their way to the agent: the platform takes
// images as file arguments and never base64 inside the text, so each
// attachment is checked, decoded and saved under the data folder, images
// become file paths and other files are named in a note appended to the
// text. Saved files stay (also when a later attachment of the same message
// fails); they are private: the folder 0700, each file created 0600 and never
// over an existing name.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/service_context.hpp"
#include "records/work/chat.hpp"
#include "runs/launch/launch_records.hpp"

namespace ombrel::chat {

inline constexpr std::size_t kMaxLaunchAttachments = 5;
inline constexpr std::uint64_t kMaxLaunchAttachmentTotalBytes = 41'943'040;
inline constexpr std::size_t kMaxLaunchAttachmentBytes = 8'388'608;
inline constexpr std::size_t kMaxLaunchContentBytes = 98'304;

struct SavedAttachmentFile {
  std::string path;
  std::string filename;
  std::string content_type;
};

struct LaunchAttachments {
  std::string content;
  // Saved image paths, in attachment order.
  std::vector<std::string> images;
  std::vector<SavedAttachmentFile> files;
};

// One attachment checked and decoded, not yet saved.
struct DecodedAttachment {
  bool image = false;
  std::string bytes;
  std::string extension;
};

// The type, data-URL and size checks of one attachment, in their order, with
// the decoded bytes; the first failing check gives its 400 or 413.
std::expected<DecodedAttachment, runs::ChatLaunchError> decode_launch_attachment(
    const records::ChatImageAttachment& attachment);

// Writes `bytes` to a new file <dir>/<random UUID>.<extension> (0600,
// refused when the name exists); the folder must exist. Returns the path, or
// the error text ("Permission denied (os error 13)"). A partly written file
// is removed. Written through `files`.
std::expected<std::string, std::string> save_launch_attachment_file(const std::string& dir, std::string_view bytes,
                                                                    std::string_view extension,
                                                                    core::FileSystem& files);

// Creates <data_dir>/chat-attachments (0700, missing parents too; a link in
// its place is refused) or the error text.
std::expected<std::string, std::string> prepare_launch_attachment_dir(const std::string& data_dir);

// The whole step: inline image payloads removed from the text, the count
// and the decoded-size estimate checked before anything is decoded, then
// each attachment checked, decoded and saved. Folder creation and each write
// run on the context's pool, one after the other, the writes through its
// file system.
boost::asio::awaitable<std::expected<LaunchAttachments, runs::ChatLaunchError>> prepare_launch_attachments(
    std::string_view content, const std::optional<std::vector<records::ChatImageAttachment>>& attachments,
    std::string data_dir, const core::ServiceContext& context);

// Step 3 to 5 on their own: the review phrases removed once something was
// saved, the file note, the default text and the size limit.
std::expected<std::string, runs::ChatLaunchError> compose_launch_content(std::string content, std::size_t image_count,
                                                                         const std::vector<SavedAttachmentFile>& files);

}  // namespace ombrel::chat
