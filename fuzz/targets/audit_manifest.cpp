// The continuity manifest reader: a manifest that reads writes to a text
// that reads back to the same manifest, and describing how it differs from
// an empty one never fails.

#include "audit/ledger/ledger_files.hpp"
#include "fuzz_check.hpp"

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  auto manifest = audit::parse_continuity_manifest(fuzz::as_text(data, size));
  if (!manifest) return 0;
  const std::string written = audit::serialize_continuity_manifest(*manifest);
  auto again = audit::parse_continuity_manifest(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *manifest);
  FUZZ_CHECK(audit::serialize_continuity_manifest(*again) == written);
  FUZZ_CHECK(!audit::continuity_manifest_differences(*manifest, audit::ContinuityManifest{}).empty());
  return 0;
}
