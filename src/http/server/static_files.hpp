#pragma once

#include "http/handler.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::http {

struct StaticFilesOptions {
  // Files up to this size are kept in memory, validated against the file's
  // identity, size and modification time on every request.
  std::size_t cache_file_limit = 1024 * 1024;
  // Memory the cache may hold in all; when a new file would pass it the
  // cache starts over.
  std::size_t cache_total_limit = 64 * 1024 * 1024;
  // Larger files are read and sent in pieces of this size.
  std::size_t chunk_size = 64 * 1024;
  // JSON files (json::is_json_content_type of their type) are JSON replies
  // like any other: when set, a JSON file's body is what `json_rewrite`
  // makes of it, once, as the file enters the memory cache (JSON files are
  // always read whole). When it gives nothing the file is answered with
  // `json_failure()` instead. The assembly sets both to the reply
  // redaction boundary's rewrite and failure reply.
  std::function<std::optional<std::string>(std::string_view)> json_rewrite;
  std::function<Reply()> json_failure;
  // JSON files above this size are not read at all and fail.
  std::size_t json_file_limit = 64 * 1024 * 1024;
};

// The file service over `root` (the web client's dist folder), as a handler
// for a router's fallback.
//
// GET and HEAD only (405 with allow "GET,HEAD" otherwise). The path is
// percent-decoded and mapped below the root segment by segment: "." and
// empty segments are skipped; "..", NUL, ill-formed UTF-8 and anything that
// leads out of the root (links included) count as not found. A folder with a
// trailing slash serves its index.html, without one it is redirected (307)
// to the path with the slash. Files carry a content type from their
// extension, last-modified and accept-ranges; single byte ranges (206/416)
// and If-Modified-Since (304) / If-Unmodified-Since (412) are honoured.
// Not found is answered with the root's index.html and status 404 (an empty
// 404 when that is missing).
Handler static_files(std::filesystem::path root, StaticFilesOptions options = {});

// The request path (raw, before percent-decoding) as a clean path relative
// to the root: "." and empty segments dropped, no leading or doubled slash.
// Nothing for "..", NUL or ill-formed UTF-8 after decoding.
std::optional<std::string> map_static_path(std::string_view raw_path);

// A Range header against a file of `size` bytes. Units other than "bytes"
// are ignored (none: the whole file); one satisfiable range is resolved into
// `out` (last clamped to the end); several ranges are refused as multiple; a
// malformed or unsatisfiable one as unsatisfiable.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};
enum class RangeOutcome { none, one, unsatisfiable, multiple };
RangeOutcome parse_byte_range(std::string_view header, std::uint64_t size, ByteRange& out);

// The content type for a file name, by extension ("application/octet-stream"
// for unknown ones).
std::string_view content_type_for(std::string_view file_name);

}  // namespace ombrel::http
