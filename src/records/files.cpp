#include "records/files.hpp"

#include "core/text/encoding.hpp"
#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::records::ManagedFileRoot> {
  using T = ombrel::records::ManagedFileRoot;
  static constexpr std::string_view name = "ManagedFileRoot";
  static constexpr bool deny_unknown_fields = true;
  static constexpr bool objects_only = true;
  static constexpr FieldInfo fields[] = {field<&T::id>("id"), field<&T::label>("label"), field<&T::kind>("kind")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ManagedFileRoot);

template <>
struct ombrel::json::Record<ombrel::records::ManagedFileScope> {
  using T = ombrel::records::ManagedFileScope;
  static constexpr std::string_view name = "ManagedFileScope";
  static constexpr bool deny_unknown_fields = true;
  static constexpr bool objects_only = true;
  static constexpr FieldInfo fields[] = {
      field<&T::gateway_id>("gateway_id"),
      field<&T::profile_name>("profile_name"),
      field<&T::gateway_label>("gateway_label"),
      field<&T::locality>("locality"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ManagedFileScope);

template <>
struct ombrel::json::Record<ombrel::records::ManagedFileEntry> {
  using T = ombrel::records::ManagedFileEntry;
  static constexpr std::string_view name = "ManagedFileEntry";
  static constexpr bool deny_unknown_fields = true;
  static constexpr bool objects_only = true;
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::relative_path>("relative_path"),
      field<&T::kind>("kind"),
      field<&T::size>("size").present(),
      field<&T::modified_at>("modified_at").present(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ManagedFileEntry);

template <>
struct ombrel::json::Record<ombrel::records::ManagedFileRootsResponse> {
  using T = ombrel::records::ManagedFileRootsResponse;
  static constexpr std::string_view name = "ManagedFileRootsResponse";
  static constexpr bool deny_unknown_fields = true;
  static constexpr bool objects_only = true;
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::read_only>("read_only"),
      field<&T::scope>("scope"),
      field<&T::roots>("roots"),
      field<&T::policy>("policy"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ManagedFileRootsResponse);

template <>
struct ombrel::json::Record<ombrel::records::ManagedFileListResponse> {
  using T = ombrel::records::ManagedFileListResponse;
  static constexpr std::string_view name = "ManagedFileListResponse";
  static constexpr bool deny_unknown_fields = true;
  static constexpr bool objects_only = true;
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::read_only>("read_only"),
      field<&T::scope>("scope"),
      field<&T::root>("root"),
      field<&T::relative_path>("relative_path"),
      field<&T::entries>("entries"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ManagedFileListResponse);

template <>
struct ombrel::json::Record<ombrel::records::ManagedFilePreviewResponse> {
  using T = ombrel::records::ManagedFilePreviewResponse;
  static constexpr std::string_view name = "ManagedFilePreviewResponse";
  static constexpr bool deny_unknown_fields = true;
  static constexpr bool objects_only = true;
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

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ManagedFilePreviewResponse);

template <>
struct ombrel::json::Record<ombrel::records::ManagedFileDownloadMetadata> {
  using T = ombrel::records::ManagedFileDownloadMetadata;
  static constexpr std::string_view name = "ManagedFileDownloadMetadata";
  static constexpr bool deny_unknown_fields = true;
  static constexpr bool objects_only = true;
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

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ManagedFileDownloadMetadata);

namespace ombrel::records {

std::string encode_files_contract_header(const ManagedFileDownloadMetadata& m) {
  return core::base64url_encode(json::to_text(m));
}

core::Result<ManagedFileDownloadMetadata> decode_files_contract_header(std::string_view value) {
  auto bytes = core::base64url_decode(value, core::Base64Mode::kStrict);
  if (!bytes) return core::fail("files contract header is not valid base64url: " + bytes.error().message);
  auto meta = json::from_text<ManagedFileDownloadMetadata>(*bytes);
  if (!meta) return core::fail("files contract header is not valid metadata: " + meta.error().text());
  return std::move(*meta);
}

}  // namespace ombrel::records
