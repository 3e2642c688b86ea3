#include "chat/launch/launch_attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "chat/intake/send_checks.hpp"
#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "core/process/spawn.hpp"
#include "core/text/text.hpp"
#include "store/paths.hpp"
#include "store/places.hpp"
#include "store/persist/save.hpp"

namespace ombrel::chat {

namespace {

constexpr std::array<std::string_view, 5> kImageTypes = {"image/png", "image/gif", "image/jpeg", "image/webp",
                                                         "image/avif"};
constexpr std::array<std::string_view, 3> kFileTypes = {"application/json", "application/pdf", "application/zip"};

constexpr std::string_view kImageReviewText = "Please review the attached image.";
constexpr std::string_view kFileReviewText = "Please review the attached file(s).";
constexpr std::string_view kBackgroundTaskFailed = "background task failed";

bool one_of(std::string_view value, auto const& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

runs::ChatLaunchError bad_request(std::string message) {
  return core::Error{std::move(message), core::ErrorCode::invalid_input};
}

// The error as the platform's own tools word it: "No such file or directory
// (os error 2)" when a system call failed, else the module's message.
std::string error_text(const core::Error& e) {
  return e.errno_value != 0 ? core::process::os_error_text(e.errno_value) : e.message;
}

void remove_all(std::string& text, std::string_view phrase) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, from)) {
    out.append(text, from, at - from);
    from = at + phrase.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::expected<DecodedAttachment, runs::ChatLaunchError> decode_launch_attachment(
    const records::ChatImageAttachment& attachment) {
  const std::string& name = attachment.filename;
  const std::string_view type = attachment.content_type;
  const bool image = type.starts_with("image/");
  if (image && !one_of(type, kImageTypes)) {
    return std::unexpected(bad_request(fmt::format(
        "Unsupported image attachment '{}': supported types are PNG, JPEG, WebP, GIF, and AVIF", name)));
  }
  if (!image && !type.starts_with("text/") && !one_of(type, kFileTypes)) {
    return std::unexpected(bad_request(
        fmt::format("Unsupported file attachment '{}': supported files are text, JSON, PDF, and ZIP", name)));
  }
  const std::string_view url = attachment.data_url;
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) {
    return std::unexpected(bad_request(fmt::format("Unsupported attachment '{}': expected data URL", name)));
  }
  const std::string_view header = url.substr(0, comma);
  if (image && !header.starts_with("data:image/")) {
    return std::unexpected(bad_request(fmt::format("Unsupported image attachment '{}': not an image", name)));
  }
  const std::string expected_prefix = fmt::format("data:{};", type);
  if (!header.starts_with(expected_prefix)) {
    return std::unexpected(
        bad_request(fmt::format("Unsupported attachment '{}': MIME type does not match attachment data", name)));
  }
  auto bytes = core::base64_decode(url.substr(comma + 1), core::Base64Mode::kStrict);
  if (!bytes) {
    return std::unexpected(bad_request(fmt::format("Unsupported attachment '{}': invalid base64 data", name)));
  }
  if (bytes->size() > kMaxLaunchAttachmentBytes) {
    return std::unexpected(core::Error{fmt::format("Attachment '{}' is larger than the 8 MB Ombrel limit", name),
                                       core::ErrorCode::too_large});
  }
  return DecodedAttachment{image, std::move(*bytes), store::attachment_extension(type, name)};
}

std::expected<std::string, std::string> prepare_launch_attachment_dir(const std::string& data_dir) {
  std::string dir = store::launch_attachments_dir(data_dir);
  if (auto made = core::ensure_private_dir(dir, core::ExistingDir::tighten); !made) {
    return std::unexpected(error_text(made.error()));
  }
  return dir;
}

std::expected<std::string, std::string> save_launch_attachment_file(const std::string& dir, std::string_view bytes,
                                                                    std::string_view extension,
                                                                    core::FileSystem& files) {
  std::string path = store::join_path(dir, fmt::format("{}.{}", core::uuid_v4(), extension));
  auto opened = core::open_regular_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!opened) return std::unexpected(error_text(opened.error()));
  core::UniqueFd fd = std::move(*opened);
  core::FileSystem& fsys = files;
  // The umask may have taken bits away, never added them; set the mode we
  // promise whatever it was.
  auto written = [&]() -> core::Result<void> {
    if (fsys.fchmod(fd.get(), 0600) != 0) return core::fail_errno(core::errno_text(errno), errno);
    if (auto r = core::write_all(fd.get(), bytes); !r) return r;
    if (const int err = fd.close_checked(); err != 0) return core::fail_errno(core::errno_text(err), err);
    return {};
  }();
  if (!written) {
    fd.reset();
    ::unlink(path.c_str());
    return std::unexpected(error_text(written.error()));
  }
  return path;
}

std::expected<std::string, runs::ChatLaunchError> compose_launch_content(
    std::string content, std::size_t image_count, const std::vector<SavedAttachmentFile>& files) {
  if (image_count > 0 || !files.empty()) {
    remove_all(content, kImageReviewText);
    remove_all(content, kFileReviewText);
    content = std::string(core::trim(content));
    if (!files.empty()) {
      content +=
          "\n\nOmbrel saved attached non-image file(s) to disk instead of passing base64 through argv. Use the file "
          "paths below if you need to inspect them:\n";
      for (const SavedAttachmentFile& f : files) {
        content += fmt::format("- {} ({}) => {}\n", f.filename, f.content_type, f.path);
      }
    }
  }
  if (content.empty()) content = std::string(files.empty() ? kImageReviewText : kFileReviewText);
  if (content.size() > kMaxLaunchContentBytes) {
    return std::unexpected(
        core::Error{"Failed to start agent: message payload is too large after removing inline attachments",
                    core::ErrorCode::too_large});
  }
  return content;
}

boost::asio::awaitable<std::expected<LaunchAttachments, runs::ChatLaunchError>> prepare_launch_attachments(
    std::string_view raw_content, const std::optional<std::vector<records::ChatImageAttachment>>& attachments,
    std::string data_dir, const core::ServiceContext& context) {
  std::string content = strip_inline_image_data(raw_content);
  LaunchAttachments out;
  if (attachments) {
    if (attachments->size() > kMaxLaunchAttachments) {
      co_return std::unexpected(
          core::Error{fmt::format("Ombrel supports up to {} attachments per chat message; received {}.",
                                  kMaxLaunchAttachments, attachments->size()),
                      core::ErrorCode::too_large});
    }
    if (estimate_attachment_decoded_bytes(*attachments) > kMaxLaunchAttachmentTotalBytes) {
      co_return std::unexpected(core::Error{
          fmt::format("Chat attachments are too large. Ombrel supports up to {} attachments with a combined "
                      "decoded size of {} MB.",
                      kMaxLaunchAttachments, 40),
          core::ErrorCode::too_large});
    }
    for (const records::ChatImageAttachment& attachment : *attachments) {
      auto decoded = decode_launch_attachment(attachment);
      if (!decoded) co_return std::unexpected(std::move(decoded.error()));

      std::expected<std::string, std::string> dir = std::unexpected(std::string(kBackgroundTaskFailed));
      try {
        dir = co_await core::blocking(context.blocking, [data_dir] { return prepare_launch_attachment_dir(data_dir); });
      } catch (...) {
      }
      if (!dir) {
        co_return std::unexpected(core::Error{fmt::format("Failed to prepare attachment directory: {}", dir.error())});
      }

      std::expected<std::string, std::string> path = std::unexpected(std::string(kBackgroundTaskFailed));
      try {
        path = co_await core::blocking(
            context.blocking,
            [dir = *dir, bytes = std::move(decoded->bytes), extension = std::move(decoded->extension),
             files = &context.files] { return save_launch_attachment_file(dir, bytes, extension, *files); });
      } catch (...) {
      }
      if (!path) {
        co_return std::unexpected(
            core::Error{fmt::format("Failed to save attachment '{}': {}", attachment.filename, path.error())});
      }
      if (decoded->image) {
        out.images.push_back(std::move(*path));
      } else {
        out.files.push_back({std::move(*path), attachment.filename, attachment.content_type});
      }
    }
  }
  auto composed = compose_launch_content(std::move(content), out.images.size(), out.files);
  if (!composed) co_return std::unexpected(std::move(composed.error()));
  out.content = std::move(*composed);
  co_return out;
}

}  // namespace ombrel::chat
