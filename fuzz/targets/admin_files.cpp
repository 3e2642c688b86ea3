// The administration side's reading of the platform's files: the secrets
// catalogue, the model defaults in config.yaml (and their rewrite), and the
// scheduler file's job counts. The first byte of the input picks the
// reader, the rest is its text. Beyond "no crash" it checks that
// - a refused catalogue is a 400 with the catalogue's or the key rule's
//   fixed text; one that reads has canonical, distinct keys and both
//   built-in entries, and its rendered file reads back as the same entries;
// - model defaults that config.yaml names are written back into the same
//   text and read back alike; any other text takes fixed defaults or is
//   refused as unparsable (or as unwritable, for a scalar read that is not
//   UTF-8);
// - a scheduler file counts no more overrides than jobs.

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "admin/model_defaults/model_defaults.hpp"
#include "admin/secrets/secrets_catalog.hpp"
#include "admin/secrets/secrets_file.hpp"
#include "fuzz_check.hpp"
#include "http/error_status.hpp"
#include "json/codec.hpp"

namespace {

using namespace ombrel;

void catalog(std::string_view text) {
  const auto file = admin::secrets_catalog_from_text(text);
  if (!file) {
    static const std::set<std::string, std::less<>> kTexts = {"Tovrin secrets catalog JSON is invalid",
                                                              "Secret name is required",
                                                              "Secret name must match [A-Z_][A-Z0-9_]*"};
    FUZZ_CHECK(http::common_error_statuses.status(file.error().code) == 400);
    FUZZ_CHECK(kTexts.contains(file.error().message));
    return;
  }
  std::set<std::string, std::less<>> keys;
  for (const auto& entry : file->entries) {
    FUZZ_CHECK(admin::is_secret_key(entry.key));
    FUZZ_CHECK(entry.name == entry.key);
    FUZZ_CHECK(keys.insert(entry.key).second);
  }
  FUZZ_CHECK(keys.contains(admin::kOpenRouterApiKey) && keys.contains(admin::kOpenRouterManagementApiKey));

  const auto rendered = admin::render_secrets_catalog(file->entries);
  FUZZ_CHECK(rendered.has_value());
  const auto again = admin::secrets_catalog_from_text(*rendered);
  FUZZ_CHECK(again.has_value());
  auto sorted = file->entries;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  FUZZ_CHECK(json::to_text(again->entries) == json::to_text(sorted));
  const auto rendered_again = admin::render_secrets_catalog(again->entries);
  FUZZ_CHECK(rendered_again.has_value() && *rendered_again == *rendered);
}

bool same_defaults(const admin::ConfigModelDefaults& a, const admin::ConfigModelDefaults& b) {
  return a.primary == b.primary && a.chain == b.chain;
}

// The one refusal of a rewrite that read: a scalar the reader made that is
// not UTF-8 (from bytes that are not, or a NUL byte), which YAML cannot
// carry; the YAML readers' target allows the writer the same.
bool is_unwritable_text(const std::string& error) {
  return error.starts_with("serialize config yaml failed: ") && error.find("UTF-8") != std::string::npos;
}

void model_defaults(std::string_view text) {
  const auto named = admin::read_config_model_defaults(text);
  if (named) {
    FUZZ_CHECK(!named->primary.provider.empty() && !named->primary.model.empty());
    const auto written = admin::edit_config_yaml_model(text, named->primary, named->chain);
    if (!written) {
      FUZZ_CHECK(is_unwritable_text(written.error()));
      return;
    }
    const auto again = admin::read_config_model_defaults(*written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same_defaults(*again, *named));
    return;
  }
  const admin::ConfigModelDefaults fixed{{"openrouter", "some/model: v1"}, {{"anthropic", "claude #2"}, {"x", "y"}}};
  const auto written = admin::edit_config_yaml_model(text, fixed.primary, fixed.chain);
  if (!written) {
    FUZZ_CHECK(written.error().starts_with("parse config yaml failed: ") ||
               is_unwritable_text(written.error()));
    return;
  }
  const auto again = admin::read_config_model_defaults(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same_defaults(*again, fixed));
}

void cron_jobs(std::string_view text) {
  const auto counts = admin::count_cron_job_overrides(text);
  FUZZ_CHECK(counts.with_overrides <= counts.total);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data, size).substr(1);
  switch (data[0] % 3) {
    case 0:
      catalog(text);
      break;
    case 1:
      model_defaults(text);
      break;
    default:
      cron_jobs(text);
      break;
  }
  return 0;
}
