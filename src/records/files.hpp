#pragma once

// The managed-files contract: a read-only view of files under the roots that
// a gateway offers for one of its profiles. This service writes these
// records as a gateway and reads them back, checks them and writes them again
// as the operator's server. Every record here refuses unknown keys, so a
// gateway speaking a newer contract is refused rather than half-understood.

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

template <>
struct ombrel::json::Record<ombrel::records::ManagedFileRoot> {
  using T = ombrel::records::ManagedFileRoot;
  static constexpr std::string_view name = "ManagedFileRoot";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {field<&T::id>("id"), field<&T::label>("label"), field<&T::kind>("kind")};
};

template <>
struct ombrel::json::Record<ombrel::records::ManagedFileScope> {
  using T = ombrel::records::ManagedFileScope;
  static constexpr std::string_view name = "ManagedFileScope";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::gateway_id>("gateway_id"),
      field<&T::profile_name>("profile_name"),
      field<&T::gateway_label>("gateway_label"),
      field<&T::locality>("locality"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::ManagedFileEntry> {
  using T = ombrel::records::ManagedFileEntry;
  static constexpr std::string_view name = "ManagedFileEntry";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::relative_path>("relative_path"),
      field<&T::kind>("kind"),
      field<&T::size>("size"),
      field<&T::modified_at>("modified_at"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::ManagedFileRootsResponse> {
  using T = ombrel::records::ManagedFileRootsResponse;
  static constexpr std::string_view name = "ManagedFileRootsResponse";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::read_only>("read_only"),
      field<&T::scope>("scope"),
      field<&T::roots>("roots"),
      field<&T::policy>("policy"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::ManagedFileListResponse> {
  using T = ombrel::records::ManagedFileListResponse;
  static constexpr std::string_view name = "ManagedFileListResponse";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::read_only>("read_only"),
      field<&T::scope>("scope"),
      field<&T::root>("root"),
      field<&T::relative_path>("relative_path"),
      field<&T::entries>("entries"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::ManagedFilePreviewResponse> {
  using T = ombrel::records::ManagedFilePreviewResponse;
  static constexpr std::string_view name = "ManagedFilePreviewResponse";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::read_only>("read_only"),
      field<&T::scope>("scope"),
      field<&T::root>("root"),
      field<&T::relative_path>("relative_path"),
      field<&T::name>("name"),
      field<&T::size>("size"),
      field<&T::content_type>("content_type"),
      field<&T::content>("content"),
  };
};

template <>
struct ombrel::json::Record<ombrel::records::ManagedFileDownloadMetadata> {
  using T = ombrel::records::ManagedFileDownloadMetadata;
  static constexpr std::string_view name = "ManagedFileDownloadMetadata";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::read_only>("read_only"),
      field<&T::scope>("scope"),
      field<&T::root>("root"),
      field<&T::relative_path>("relative_path"),
      field<&T::name>("name"),
      field<&T::size>("size"),
      field<&T::content_type>("content_type"),
  };
};
