// A kanban task's attachment manifest, as the service reads and rewrites it
// on disk, and the managed files' download metadata header. The first byte
// of the input picks the reader, the rest is the manifest file or the
// header's value. Beyond "no crash" it checks that
// - a manifest that reads is written (the data URLs spliced in beside the
//   text) to a file that reads as the same records, and the records hold
//   their data URLs again after the write;
// - the header's refusal names which step failed; a header that decodes is
//   encoded to a value that decodes to the same metadata.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/error_status.hpp"
#include "json/codec.hpp"
#include "kanban/attachments.hpp"
#include "records/files.hpp"
#include "records/work/tasks.hpp"

namespace {

using namespace ombrel;

constexpr std::string_view kTaskId = "task-1";

const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() / ("ombrel-fuzz-attachments-" + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(data_dir(), ec);
    });
    return path;
  }();
  return dir;
}

void manifest(std::string_view text) {
  const auto path = kanban::kanban_attachment_manifest_path(data_dir(), kTaskId);
  FUZZ_CHECK(path.has_value());
  std::ofstream(*path, std::ios::binary | std::ios::trunc) << text;
  auto records = kanban::read_kanban_attachments(data_dir(), kTaskId);
  if (!records) {
    FUZZ_CHECK(records.error().message.starts_with("Failed to parse attachment manifest: "));
    return;
  }
  const std::string before = json::to_text(*records);
  const auto written = kanban::write_kanban_attachments(data_dir(), kTaskId, *records);
  FUZZ_CHECK(json::to_text(*records) == before);
  if (!written) {
    // Only a manifest beyond the add limit is refused.
    FUZZ_CHECK(http::common_error_statuses.status(written.error().code) == 413);
    return;
  }
  const auto again = kanban::read_kanban_attachments(data_dir(), kTaskId);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::to_text(*again) == before);
}

void download_header(std::string_view value) {
  const auto meta = records::decode_files_contract_header(value);
  if (!meta) {
    FUZZ_CHECK(meta.error().message.starts_with("files contract header is not valid base64url: ") ||
               meta.error().message.starts_with("files contract header is not valid metadata: "));
    return;
  }
  const std::string encoded = records::encode_files_contract_header(*meta);
  const auto again = records::decode_files_contract_header(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::to_text(*again) == json::to_text(*meta));
  FUZZ_CHECK(records::encode_files_contract_header(*again) == encoded);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data, size).substr(1);
  if (data[0] % 2 == 0) {
    manifest(text);
  } else {
    download_header(text);
  }
  return 0;
}
