#pragma once

// The file-system side of the managed files: which directories of this host
// a profile offers (its roots registry, each root opened once and pinned by
// its descriptor), how a client's relative path becomes an open file or
// directory beneath a root without ever leaving it, and the two fixed tables
// that shape every reply: the names that are never shown (credentials,
// browser and session stores) and the text types that may be.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/fs.hpp"
#include "files/contract.hpp"
#include "records/files.hpp"

namespace ombrel::files {

// The registry file of a profile, at most this many bytes.
inline constexpr std::size_t kRegistryLimit = 65'536;
inline constexpr std::size_t kMaxDeclaredRoots = 16;
inline constexpr std::size_t kRelativePathLimit = 512;
inline constexpr std::string_view kTerminalRootId = "terminal-cwd";
inline constexpr std::string_view kTerminalRootLabel = "Terminal cwd";

// Where the registries are and which directories no root may be or hold.
struct FilePlaces {
  // The service user's home directory.
  std::string home;
  // The agent's root home: the default profile's registry is in it, the
  // others' in profiles/<name> below it.
  std::string agent_home;
  // The service's own user. A file with more than one name (a hard link) is
  // served only from a root this user owns: anywhere else the other name may
  // be a credential of this user's, linked in by whoever can write there.
  // The default is no user at all, so no root counts as its own.
  uid_t service_uid = static_cast<uid_t>(-1);
  // What every root and every name beneath one is opened through; required.
  core::FileSystem* files = nullptr;
};

// One usable root. Its directory descriptor is shared by every copy and
// closed by the last; every open beneath the root starts from it.
struct ResolvedFileRoot {
  std::string id;
  std::string label;
  records::ManagedFileRootKind kind = records::ManagedFileRootKind::project;
  std::string real_path;
  std::shared_ptr<const core::UniqueFd> fd;
  // The root belongs to the service's own user: its files may have more
  // than one name.
  bool owned_by_service = false;
  // The places' file system, which every open beneath the root goes through.
  core::FileSystem* files = nullptr;

  int dir_fd() const { return fd->get(); }
  records::ManagedFileRoot record() const { return {id, label, kind}; }
};

using FileRoots = std::vector<ResolvedFileRoot>;
// The normal components of a relative path; empty names the root itself.
using RelativePath = std::vector<std::string>;

template <class T>
using FilesResult = std::expected<T, ManagedFileError>;

// The registry file of `profile_name` (already a valid fleet identifier).
std::string registry_path(const FilePlaces& places, std::string_view profile_name);

// The profile's roots: the terminal root first when usable, then the
// declared roots that pass their rules and resolve, in registry order. An
// unusable registry is capability_unavailable.
FilesResult<FileRoots> load_file_roots(const FilePlaces& places, std::string_view profile_name);

// One declared root opened at `path` and pinned: none when the path is not
// absolute, is not a directory, names a link in its last component, or its
// real path is the home directory or an ancestor of it, lies in the agent
// home or in one of the kernel's own trees (/proc, /sys, /dev), or is
// denied.
std::optional<ResolvedFileRoot> real_path_of_fd(const records::ManagedFileRoot& root, std::string_view path,
                                                const FilePlaces& places);

// The root with exactly this id: invalid_path for a malformed id,
// path_unavailable for an unknown one.
FilesResult<const ResolvedFileRoot*> find_file_root(const FileRoots& roots, std::string_view root_id);

// A client's relative path, trimmed, checked and split into components.
FilesResult<RelativePath> parse_relative_path(std::string_view text);
// Components joined with "/", each decoded as UTF-8 with U+FFFD for
// ill-formed bytes; "" for the root.
std::string join_relative_path(std::span<const std::string> path);

// Whether the deny rules hide the path: any of its components names a
// credential, a browser or session store, a database or an auth file.
bool is_denied_path(std::span<const std::string> components);
// The same for a path written with "/" (a root's real path).
bool is_denied_path(std::string_view path);

// The content type a file of this name is served with; none when it is not
// one of the known text types. `name` is the path's last component.
std::optional<std::string_view> managed_content_type(std::string_view name);

enum class WantedType : std::uint8_t { regular_file, directory };

// Opens `path` beneath the root one component at a time without following
// any link: escapes_root for a link on the way (or a file with another name,
// see FilePlaces::service_uid), path_unavailable for a component missing or
// not a directory, not_regular_file / not_directory for a target of the
// wrong type. Nothing but folders and the regular target is ever opened.
FilesResult<core::UniqueFd> open_beneath_root(const ResolvedFileRoot& root, std::span<const std::string> path,
                                              WantedType wanted);

// One name opened beneath a directory: read-only, non-blocking (a FIFO or a
// device cannot stall), never following a link, no controlling terminal,
// close-on-exec, plus `extra_flags`. -1 and errno on failure.
int open_component(core::FileSystem& files, int dir_fd, const char* name, int extra_flags = 0);

// Why a name beneath a directory was not opened.
enum class NodeRefusal : std::uint8_t {
  link,         // a symbolic link
  other_type,   // neither a regular file nor a folder: a FIFO, socket or device
  unavailable,  // missing, not readable, or replaced while it was opened
};

struct OpenedNode {
  core::UniqueFd fd;
  struct stat st {};
};

// One name beneath a directory, opened only when a look at it (without
// following a link) finds a regular file or a folder, so a FIFO, socket or
// device is never opened; and only when the opened descriptor is the very
// node looked at, so a name swapped in between is refused.
std::expected<OpenedNode, NodeRefusal> open_node(core::FileSystem& files, int dir_fd, const std::string& name);

// Whether a regular file opened beneath `root` has another name the root
// does not vouch for: more than one link, in a root not owned by the
// service's own user.
bool is_foreign_hard_link(const ResolvedFileRoot& root, const struct stat& st);

// The whole file, read until its end but never more than `limit` + 1 bytes;
// the descriptor is closed. unreadable on a read error, too_large past the
// limit (a file that grew after its size was checked).
FilesResult<std::string> read_bounded(core::UniqueFd fd, std::size_t limit, core::FileSystem& files);

}  // namespace ombrel::files
