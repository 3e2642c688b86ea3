#pragma once

// The secrets catalogue, HOME/.tovrin/secrets.catalog.json: one described
// entry per key (title, service, purpose, usage notes, whether it is set,
// when it last changed), never a value. Loaded, normalised and saved whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/secrets/secrets_file.hpp"
#include "json/codec.hpp"
#include "records/work/approvals.hpp"

namespace ombrel::core {
class FileSystem;
}

namespace ombrel::admin {

inline constexpr std::string_view kOpenRouterApiKey = "OPENROUTER_API_KEY";
inline constexpr std::string_view kOpenRouterManagementApiKey = "OPENROUTER_MANAGEMENT_API_KEY";

struct TovrinSecretCatalogEntry {
  std::string key;
  std::string name;
  std::string label;
  std::string service;
  std::string purpose;
  std::string usage_notes;
  std::string scope;
  bool available = false;
  bool present = false;
  std::string path_label;
  std::optional<std::string> updated_at;  // left out when absent
};

struct TovrinSecretCatalogFile {
  std::uint32_t version = 1;
  std::vector<TovrinSecretCatalogEntry> entries;
};

// The file read and normalised, with both built-in keys; a missing file
// gives version 1 and the two built-in entries. 500 when unreadable, 400
// when the text is no catalogue or holds a bad key.
AdminResult<TovrinSecretCatalogFile> load_secrets_catalog(const std::filesystem::path& path);
// The same on a file's text (the catalogue object, or its bare entries
// array), read and normalised: 400 when it is no catalogue or holds a bad
// key.
AdminResult<TovrinSecretCatalogFile> secrets_catalog_from_text(std::string_view text);

// What a key starts as: the built-in texts for the two OpenRouter keys, the
// "Custom" texts for any other; not present, no updated_at.
TovrinSecretCatalogEntry default_secret_catalog_entry(std::string_view key);

// "MY__API_KEY" -> "My Api Key".
std::string secret_label_from_key(std::string_view key);

// Keys checked and made canonical (the first entry of a key wins), blank
// scope and label filled, path label fixed, available = present.
AdminResult<std::vector<TovrinSecretCatalogEntry>> normalize_secret_catalog_entries(
    std::vector<TovrinSecretCatalogEntry> entries);

// Appends the management key's and then the API key's default entry when
// missing.
void ensure_builtin_secret_entries(std::vector<TovrinSecretCatalogEntry>& entries);

// The file's text: version 1 and the entries sorted by key, pretty-printed
// with two spaces, ending in a newline.
AdminResult<std::string> render_secrets_catalog(std::vector<TovrinSecretCatalogEntry> entries);

// Normalises, sorts and writes the catalogue through the secrets writer.
AdminResult<void> save_secrets_catalog(const std::string& home, const std::filesystem::path& path,
                                       std::vector<TovrinSecretCatalogEntry> entries, core::FileSystem& files);

// The API's form of an entry: presence as given, updated_at the entry's own
// or else the secrets file's modification time.
records::SecretCatalogView secret_catalog_view(const TovrinSecretCatalogEntry& entry, bool present,
                                               const std::optional<std::string>& env_modified_at);

}  // namespace ombrel::admin

OMBREL_JSON_DECLARE_CODEC(ombrel::admin::TovrinSecretCatalogEntry);
OMBREL_JSON_DECLARE_CODEC(ombrel::admin::TovrinSecretCatalogFile);
