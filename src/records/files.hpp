#pragma once

// The managed-files contract: a read-only view of files under the roots that
// a gateway offers for one of its profiles. This service writes these
// records as a gateway and reads them back, checks them and writes them again
// as the operator's server. Every record here refuses unknown keys, the
// array form and a missing nullable member, so a gateway speaking a newer
// contract is refused rather than half-understood.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/codec.hpp"

namespace ombrel::records {

inline constexpr std::string_view kManagedFilesSchemaVersion = "ombrel.files.v1";
inline constexpr std::string_view kManagedFilesPolicy =
    "Read-only capability roots only; credential-bearing paths and unsupported file types are hidden.";
// Carries a download's metadata beside the file's bytes.
inline constexpr std::string_view kFilesContractHeader = "x-ombrel-files-contract";

enum class ManagedFileRootKind : std::uint8_t { terminal_cwd, project, repo };
enum class ManagedFileLocality : std::uint8_t { local, remote };
enum class ManagedFileEntryKind : std::uint8_t { directory, file };

struct ManagedFileRoot {
  std::string id;
  std::string label;
  ManagedFileRootKind kind = ManagedFileRootKind::project;
};

struct ManagedFileScope {
  std::string gateway_id;
  std::string profile_name;
  std::string gateway_label;
  ManagedFileLocality locality = ManagedFileLocality::local;
};

struct ManagedFileEntry {
  std::string name;
  std::string relative_path;
  ManagedFileEntryKind kind = ManagedFileEntryKind::file;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;  // RFC 3339 text as the gateway wrote it
};

struct ManagedFileRootsResponse {
  std::string schema_version{kManagedFilesSchemaVersion};
  bool read_only = true;
  ManagedFileScope scope;
  std::vector<ManagedFileRoot> roots;
  std::string policy{kManagedFilesPolicy};
};

struct ManagedFileListResponse {
  std::string schema_version{kManagedFilesSchemaVersion};
  bool read_only = true;
  ManagedFileScope scope;
  ManagedFileRoot root;
  std::string relative_path;
  std::vector<ManagedFileEntry> entries;
};

struct ManagedFilePreviewResponse {
  std::string schema_version{kManagedFilesSchemaVersion};
  bool read_only = true;
  ManagedFileScope scope;
  ManagedFileRoot root;
  std::string relative_path;
  std::string name;
  std::uint64_t size = 0;
  std::string content_type;
  std::string content;
};

struct ManagedFileDownloadMetadata {
  std::string schema_version{kManagedFilesSchemaVersion};
  bool read_only = true;
  ManagedFileScope scope;
  ManagedFileRoot root;
  std::string relative_path;
  std::string name;
  std::uint64_t size = 0;
  std::string content_type;
};

// The value of the contract header: the compact text in unpadded URL-safe
// Base64.
std::string encode_files_contract_header(const ManagedFileDownloadMetadata& m);
// Fails when the value does not decode (padding is refused) or does not read
// as the record; the message says which.
core::Result<ManagedFileDownloadMetadata> decode_files_contract_header(std::string_view value);

}  // namespace ombrel::records

template <>
struct ombrel::json::Choice<ombrel::records::ManagedFileRootKind> {
  using E = ombrel::records::ManagedFileRootKind;
  static constexpr Spelling<E> spellings[] = {
      {E::terminal_cwd, "terminal_cwd"},
      {E::project, "project"},
      {E::repo, "repo"},
  };
};

template <>
struct ombrel::json::Choice<ombrel::records::ManagedFileLocality> {
  using E = ombrel::records::ManagedFileLocality;
  static constexpr Spelling<E> spellings[] = {{E::local, "local"}, {E::remote, "remote"}};
};

template <>
struct ombrel::json::Choice<ombrel::records::ManagedFileEntryKind> {
  using E = ombrel::records::ManagedFileEntryKind;
  static constexpr Spelling<E> spellings[] = {{E::directory, "directory"}, {E::file, "file"}};
};

OMBREL_JSON_DECLARE_CODEC(ombrel::records::ManagedFileRoot);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ManagedFileScope);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ManagedFileEntry);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ManagedFileRootsResponse);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ManagedFileListResponse);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ManagedFilePreviewResponse);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ManagedFileDownloadMetadata);
