#include "admin/secrets/secrets_catalog.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/text/text.hpp"
#include "json/record.hpp"

namespace ombrel::json {

template <>
struct Record<admin::TovrinSecretCatalogEntry> {
  using T = admin::TovrinSecretCatalogEntry;
  static constexpr std::string_view name = "TovrinSecretCatalogEntry";
  static constexpr FieldInfo fields[] = {
      field<&T::key>("key"),
      field<&T::name>("name"),
      field<&T::label>("label"),
      field<&T::service>("service"),
      field<&T::purpose>("purpose"),
      field<&T::usage_notes>("usage_notes"),
      field<&T::scope>("scope"),
      field<&T::available>("available"),
      field<&T::present>("present"),
      field<&T::path_label>("path_label"),
      field<&T::updated_at>("updated_at").omit_when_absent(),
  };
};

template <>
struct Record<admin::TovrinSecretCatalogFile> {
  using T = admin::TovrinSecretCatalogFile;
  static constexpr std::string_view name = "TovrinSecretCatalogFile";
  static constexpr FieldInfo fields[] = {
      field<&T::version>("version"),
      field<&T::entries>("entries"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::TovrinSecretCatalogEntry);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::TovrinSecretCatalogFile);

namespace ombrel::admin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidCatalog = "Tovrin secrets catalog JSON is invalid";

bool blank(std::string_view text) { return core::trim(text).empty(); }

}  // namespace

TovrinSecretCatalogEntry default_secret_catalog_entry(std::string_view key) {
  TovrinSecretCatalogEntry e;
  e.key = std::string(key);
  e.name = std::string(key);
  e.scope = "global";
  e.path_label = std::string(kSecretsEnvPathLabel);
  if (key == kOpenRouterApiKey) {
    e.label = "OpenRouter API Key";
    e.service = "OpenRouter";
    e.purpose = "Authenticate model inference calls through OpenRouter.";
    e.usage_notes =
        "Agents should read OPENROUTER_API_KEY from their process environment. Do not print or paste the value.";
  } else if (key == kOpenRouterManagementApiKey) {
    e.label = "OpenRouter Management API Key";
    e.service = "OpenRouter";
    e.purpose = "Manage OpenRouter account, credits, keys, and operational metadata when supported.";
    e.usage_notes =
        "Use this only from backend/agent runtime code that needs OpenRouter account management. Never expose it to "
        "frontend bundles or logs.";
  } else {
    e.label = secret_label_from_key(key);
    e.service = "Custom";
    e.purpose = "Custom/private app credential.";
    e.usage_notes =
        "Agents should use this environment variable name directly from runtime environment and keep the value out "
        "of logs, prompts, project files, and frontend code.";
  }
  return e;
}

std::string secret_label_from_key(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find('_', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view piece = key.substr(start, end - start);
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      out.push_back(piece.front());
      for (char c : piece.substr(1)) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    start = end + 1;
  }
  return out;
}

AdminResult<std::vector<TovrinSecretCatalogEntry>> normalize_secret_catalog_entries(
    std::vector<TovrinSecretCatalogEntry> entries) {
  std::vector<TovrinSecretCatalogEntry> out;
  out.reserve(entries.size());
  std::set<std::string, std::less<>> seen;
  for (auto& entry : entries) {
    std::string_view candidate = core::trim(entry.key);
    if (candidate.empty()) candidate = entry.name;
    auto key = validate_secret_key(candidate);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!seen.insert(*key).second) continue;
    entry.key = *key;
    entry.name = std::move(*key);
    if (blank(entry.scope)) entry.scope = "global";
    if (blank(entry.label)) entry.label = secret_label_from_key(entry.key);
    entry.path_label = std::string(kSecretsEnvPathLabel);
    entry.available = entry.present;
    out.push_back(std::move(entry));
  }
  return out;
}

void ensure_builtin_secret_entries(std::vector<TovrinSecretCatalogEntry>& entries) {
  for (std::string_view key : {kOpenRouterManagementApiKey, kOpenRouterApiKey}) {
    const bool has = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.key == key; });
    if (!has) entries.push_back(default_secret_catalog_entry(key));
  }
}

AdminResult<TovrinSecretCatalogFile> load_secrets_catalog(const fs::path& path) {
  auto text = read_text_if_present(path);
  if (!text) {
    return std::unexpected(
        core::Error{"Failed to read Tovrin secrets catalog: " + std::string(io_error_kind_text(text.error())),
                    core::ErrorCode::unspecified});
  }
  if (!*text) {
    TovrinSecretCatalogFile file;
    file.entries = {default_secret_catalog_entry(kOpenRouterManagementApiKey),
                    default_secret_catalog_entry(kOpenRouterApiKey)};
    return file;
  }
  return secrets_catalog_from_text(**text);
}

AdminResult<TovrinSecretCatalogFile> secrets_catalog_from_text(std::string_view text) {
  TovrinSecretCatalogFile file;
  if (auto whole = json::from_text<TovrinSecretCatalogFile>(text)) {
    file = std::move(*whole);
  } else if (auto bare = json::from_text<std::vector<TovrinSecretCatalogEntry>>(text)) {
    file.entries = std::move(*bare);
  } else {
    return std::unexpected(core::Error{std::string(kInvalidCatalog), core::ErrorCode::invalid_input});
  }
  auto normal = normalize_secret_catalog_entries(std::move(file.entries));
  if (!normal) return std::unexpected(std::move(normal.error()));
  file.entries = std::move(*normal);
  ensure_builtin_secret_entries(file.entries);
  return file;
}

AdminResult<std::string> render_secrets_catalog(std::vector<TovrinSecretCatalogEntry> entries) {
  auto normal = normalize_secret_catalog_entries(std::move(entries));
  if (!normal) return std::unexpected(std::move(normal.error()));
  std::sort(normal->begin(), normal->end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  TovrinSecretCatalogFile file;
  file.version = 1;
  file.entries = std::move(*normal);
  std::string text = json::to_pretty_text(file);
  text.push_back('\n');
  return text;
}

AdminResult<void> save_secrets_catalog(const std::string& home, const fs::path& path,
                                       std::vector<TovrinSecretCatalogEntry> entries, core::FileSystem& files) {
  auto text = render_secrets_catalog(std::move(entries));
  if (!text) return std::unexpected(std::move(text.error()));
  return write_secrets_file_atomically(home, path, *text, kSecretsCatalogFileName, files);
}

records::SecretCatalogView secret_catalog_view(const TovrinSecretCatalogEntry& entry, bool present,
                                               const std::optional<std::string>& env_modified_at) {
  records::SecretCatalogView view;
  view.key = entry.key;
  view.name = entry.name;
  view.label = entry.label;
  view.service = entry.service;
  view.purpose = entry.purpose;
  view.usage_notes = entry.usage_notes;
  view.scope = entry.scope;
  view.available = present;
  view.present = present;
  view.path_label = std::string(kSecretsEnvPathLabel);
  view.updated_at = entry.updated_at ? entry.updated_at : env_modified_at;
  return view;
}

}  // namespace ombrel::admin
