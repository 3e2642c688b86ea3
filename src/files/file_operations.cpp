// The four operations of the managed files, shared by the gateway's internal
// routes and the operator's in-process path to this host. Each loads the
// registry and opens its roots afresh, and closes every descriptor before it
// answers.

#include "files/gateway/gateway_routes.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <utility>

#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "json/codec.hpp"

namespace ombrel::files {

namespace {

constexpr std::size_t kEntryNameLimit = 255;
// Years 0000 to 9999: what an RFC 3339 text can hold.
constexpr std::int64_t kFirstWritableSecond = -62'167'219'200;
constexpr std::int64_t kLastWritableSecond = 253'402'300'799;

struct OpenedRoot {
  FileRoots roots;
  const ResolvedFileRoot* root = nullptr;
  RelativePath path;
};

// The registry, the root of `root_id` and the parsed path, refused when the
// deny rules hide it.
FilesResult<OpenedRoot> open_root(const FilePlaces& places, std::string_view profile_name, std::string_view root_id,
                                  std::string_view relative_path) {
  OpenedRoot opened;
  auto roots = load_file_roots(places, profile_name);
  if (!roots) return std::unexpected(roots.error());
  opened.roots = std::move(*roots);
  auto root = find_file_root(opened.roots, root_id);
  if (!root) return std::unexpected(root.error());
  opened.root = *root;
  auto path = parse_relative_path(relative_path);
  if (!path) return std::unexpected(path.error());
  if (is_denied_path(*path)) return std::unexpected(ManagedFileError::denied_path);
  opened.path = std::move(*path);
  return opened;
}

std::optional<std::string> modified_at(const struct stat& st) {
  const std::int64_t seconds = st.st_mtim.tv_sec;
  if (seconds < kFirstWritableSecond || seconds > kLastWritableSecond) return std::nullopt;
  core::DateTime time;
  time.seconds = std::chrono::sys_seconds(std::chrono::seconds(seconds));
  time.nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  return core::format_time_text(time);
}

bool is_control_scalar(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool is_listable_name(std::string_view name) {
  if (name.empty() || name.size() > kEntryNameLimit) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const core::Utf8Step step = core::utf8_decode_at(name, pos);
    if (is_control_scalar(step.scalar)) return false;
    pos += step.length;
  }
  return true;
}

// Whether a request can name the entry at `joined` again: the path rules
// read a backslash, a leading "~", a ":" as second byte or white space at
// either end of the whole text otherwise ("~old" or "c:x" at the root, for
// one), so such an entry could not be opened and would make a client's
// check of the listing refuse all of it.
bool names_itself(const std::string& joined) {
  const auto again = parse_relative_path(joined);
  return again && join_relative_path(*again) == joined;
}

// One entry of the directory, or none when a listing leaves it out. The
// directory's own path passed the deny rules already. Only regular files
// and folders are opened; a file that could not be read from this root (a
// hard link it does not vouch for) is not shown either.
std::optional<records::ManagedFileEntry> listed_entry(const ResolvedFileRoot& root, int dir_fd,
                                                      const RelativePath& dir_path, const char* raw) {
  const std::string_view raw_name(raw);
  if (raw_name == "." || raw_name == "..") return std::nullopt;
  std::string name = core::utf8_lossy(raw_name);
  if (!is_listable_name(name)) return std::nullopt;
  const std::string component(raw_name);
  if (is_denied_path(std::span<const std::string>(&component, 1))) return std::nullopt;
  RelativePath entry_path = dir_path;
  entry_path.push_back(component);
  std::string joined = join_relative_path(entry_path);
  if (!names_itself(joined)) return std::nullopt;
  auto node = open_node(*root.files, dir_fd, component);
  if (!node) return std::nullopt;
  const struct stat& st = node->st;
  records::ManagedFileEntry entry;
  if (S_ISREG(st.st_mode)) {
    if (!managed_content_type(raw_name) || is_foreign_hard_link(root, st)) return std::nullopt;
    entry.kind = records::ManagedFileEntryKind::file;
    entry.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = records::ManagedFileEntryKind::directory;
  } else {
    return std::nullopt;
  }
  entry.name = std::move(name);
  entry.relative_path = std::move(joined);
  entry.modified_at = modified_at(st);
  return entry;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

FilesResult<std::vector<records::ManagedFileEntry>> read_entries(const ResolvedFileRoot& root, core::UniqueFd dir_fd,
                                                                 const RelativePath& path) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dir_fd.get()));
  if (!dir) return std::unexpected(ManagedFileError::unreadable);
  dir_fd.release();
  std::vector<records::ManagedFileEntry> entries;
  while (const dirent* read = ::readdir(dir.get())) {
    if (entries.size() >= kListedEntriesLimit) break;
    if (auto entry = listed_entry(root, ::dirfd(dir.get()), path, read->d_name)) entries.push_back(std::move(*entry));
  }
  dir.reset();
  sort_managed_entries(entries);
  return entries;
}

struct ReadManagedFile {
  records::ManagedFileRoot root;
  RelativePath path;
  std::string content_type;
  std::string bytes;
};

FilesResult<ReadManagedFile> read_managed_file(const FilePlaces& places, std::string_view profile_name,
                                               std::string_view root_id, std::string_view relative_path,
                                               std::size_t limit, ManagedFileError invalid_text) {
  auto opened = open_root(places, profile_name, root_id, relative_path);
  if (!opened) return std::unexpected(opened.error());
  auto fd = open_beneath_root(*opened->root, opened->path, WantedType::regular_file);
  if (!fd) return std::unexpected(fd.error());
  struct stat st{};
  if (places.files->fstat(fd->get(), &st) != 0) return std::unexpected(ManagedFileError::path_unavailable);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(ManagedFileError::too_large);
  const auto content_type = managed_content_type(opened->path.empty() ? "" : opened->path.back());
  if (!content_type) return std::unexpected(ManagedFileError::type_not_allowed);
  auto bytes = read_bounded(std::move(*fd), limit, *places.files);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->find('\0') != std::string::npos) return std::unexpected(ManagedFileError::type_not_allowed);
  if (!core::is_valid_utf8(*bytes)) return std::unexpected(invalid_text);
  return ReadManagedFile{opened->root->record(), std::move(opened->path), std::string(*content_type),
                         std::move(*bytes)};
}

// The last component, or `fallback` when the path has none.
std::string file_name_of(const RelativePath& path, std::string_view fallback) {
  if (path.empty()) return std::string(fallback);
  return core::utf8_lossy(path.back());
}

// Header values hold no control character but tab.
bool is_header_safe(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

FilesResult<records::ManagedFileRootsResponse> collect_file_roots(const FilePlaces& places,
                                                                  const records::ManagedFileScope& scope) {
  auto roots = load_file_roots(places, scope.profile_name);
  if (!roots) return std::unexpected(roots.error());
  records::ManagedFileRootsResponse response;
  response.scope = scope;
  for (const ResolvedFileRoot& root : *roots) response.roots.push_back(root.record());
  return response;
}

FilesResult<records::ManagedFileListResponse> list_managed_directory(const FilePlaces& places,
                                                                     const records::ManagedFileScope& scope,
                                                                     std::string_view root_id,
                                                                     std::string_view relative_path) {
  auto opened = open_root(places, scope.profile_name, root_id, relative_path);
  if (!opened) return std::unexpected(opened.error());
  auto dir_fd = open_beneath_root(*opened->root, opened->path, WantedType::directory);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  auto entries = read_entries(*opened->root, std::move(*dir_fd), opened->path);
  if (!entries) return std::unexpected(entries.error());
  records::ManagedFileListResponse response;
  response.scope = scope;
  response.root = opened->root->record();
  response.relative_path = join_relative_path(opened->path);
  response.entries = std::move(*entries);
  return response;
}

FilesResult<records::ManagedFilePreviewResponse> read_managed_preview(const FilePlaces& places,
                                                                      const records::ManagedFileScope& scope,
                                                                      std::string_view root_id,
                                                                      std::string_view relative_path) {
  auto file = read_managed_file(places, scope.profile_name, root_id, relative_path, kPreviewLimit,
                                ManagedFileError::unreadable);
  if (!file) return std::unexpected(file.error());
  records::ManagedFilePreviewResponse response;
  response.scope = scope;
  response.root = std::move(file->root);
  response.relative_path = join_relative_path(file->path);
  response.name = file_name_of(file->path, "file");
  response.size = file->bytes.size();
  response.content_type = std::move(file->content_type);
  response.content = std::move(file->bytes);
  return response;
}

FilesResult<ManagedFileDownload> read_managed_download(const FilePlaces& places,
                                                       const records::ManagedFileScope& scope,
                                                       std::string_view root_id, std::string_view relative_path) {
  auto file = read_managed_file(places, scope.profile_name, root_id, relative_path, kDownloadLimit,
                                ManagedFileError::type_not_allowed);
  if (!file) return std::unexpected(file.error());
  ManagedFileDownload download;
  records::ManagedFileDownloadMetadata& metadata = download.metadata;
  metadata.scope = scope;
  metadata.root = std::move(file->root);
  metadata.relative_path = join_relative_path(file->path);
  metadata.name = file_name_of(file->path, "download.txt");
  metadata.size = file->bytes.size();
  metadata.content_type = std::move(file->content_type);
  download.bytes = std::move(file->bytes);
  return download;
}

http::Reply build_download_reply(ManagedFileDownload download) {
  const records::ManagedFileDownloadMetadata& metadata = download.metadata;
  const auto refused = [](std::string_view message) {
    http::Reply reply = http::error_response(500, message);
    apply_files_headers(reply);
    return reply;
  };
  if (!is_header_safe(metadata.content_type)) return refused("managed file content type is invalid");
  const std::string disposition = "attachment; filename=\"" + safe_attachment_name(metadata.name) + "\"";
  if (!is_header_safe(disposition)) return refused("managed file attachment name is invalid");
  const std::string length = std::to_string(download.bytes.size());
  std::string contract;
  try {
    contract = records::encode_files_contract_header(metadata);
  } catch (const std::exception&) {
    return refused("managed file response metadata is unavailable");
  }
  if (!is_header_safe(contract)) return refused("managed file response metadata is invalid");
  http::Reply reply(200);
  reply.headers.set("content-type", metadata.content_type);
  reply.headers.set("content-disposition", disposition);
  reply.headers.set("content-length", length);
  reply.headers.set(std::string(records::kFilesContractHeader), std::move(contract));
  reply.body = std::move(download.bytes);
  apply_files_headers(reply);
  return reply;
}

}  // namespace ombrel::files
