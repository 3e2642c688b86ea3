#include "records/files.hpp"

#include "core/encoding.hpp"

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
