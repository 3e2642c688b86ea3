#include "admin/secrets/secrets.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"

namespace ombrel::admin {

namespace fs = std::filesystem;

namespace {

// Loaders that split lines on more than LF and CR read these as line ends
// too, and a NUL ends the value for C-string readers.
bool breaks_single_line(char32_t c) {
  if (c == U'\t') return false;
  return c < 0x20 || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_single_line(std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    const core::Utf8Step step = core::utf8_decode_at(value, i);
    if (breaks_single_line(step.scalar)) return false;
    i += step.length;
  }
  return true;
}

const TovrinSecretCatalogEntry* find_entry(const std::vector<TovrinSecretCatalogEntry>& entries,
                                           std::string_view key) {
  for (const auto& e : entries) {
    if (e.key == key || e.name == key) return &e;
  }
  return nullptr;
}

records::SecretChangeReply change_reply(const std::vector<TovrinSecretCatalogEntry>& entries, const std::string& key,
                                        bool present, const std::optional<std::string>& modified_at) {
  const TovrinSecretCatalogEntry* found = find_entry(entries, key);
  const TovrinSecretCatalogEntry entry = found ? *found : default_secret_catalog_entry(key);
  records::SecretChangeReply reply;
  reply.ok = true;
  reply.secret = secret_catalog_view(entry, present, modified_at);
  reply.message = std::string(kSecretsRestartNote);
  return reply;
}

AdminResult<fs::path> guarded(const std::string& home, fs::path path, std::string_view file_name) {
  if (auto g = guard_secrets_path(home, path, file_name); !g) return std::unexpected(std::move(g.error()));
  return path;
}

}  // namespace

std::optional<std::string> clean_catalog_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string spaced = *text;
  for (char& c : spaced) {
    if (c == '\0' || c == '\r' || c == '\n') c = ' ';
  }
  const std::string_view trimmed = core::trim(spaced);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void upsert_secret_catalog_entry(std::vector<TovrinSecretCatalogEntry>& entries, const SecretCatalogUpsert& upsert) {
  TovrinSecretCatalogEntry next = default_secret_catalog_entry(upsert.key);
  if (auto t = clean_catalog_text(upsert.label)) next.label = std::move(*t);
  if (auto t = clean_catalog_text(upsert.service)) next.service = std::move(*t);
  if (auto t = clean_catalog_text(upsert.purpose)) next.purpose = std::move(*t);
  if (auto t = clean_catalog_text(upsert.usage_notes)) next.usage_notes = std::move(*t);
  next.scope = upsert.scope;
  next.available = upsert.present;
  next.present = upsert.present;
  next.updated_at = upsert.updated_at;
  for (auto& e : entries) {
    if (e.key == upsert.key || e.name == upsert.key) {
      e = std::move(next);
      return;
    }
  }
  entries.push_back(std::move(next));
}

void mark_secret_entry_absent(std::vector<TovrinSecretCatalogEntry>& entries, std::string_view key,
                              const std::string& timestamp) {
  bool matched = false;
  for (auto& e : entries) {
    if (e.key == key || e.name == key) {
      e.available = false;
      e.present = false;
      e.updated_at = timestamp;
      matched = true;
    }
  }
  if (matched) return;
  TovrinSecretCatalogEntry entry = default_secret_catalog_entry(key);
  entry.updated_at = timestamp;
  entries.push_back(std::move(entry));
}

AdminResult<std::string> check_secret_save(const records::SaveTovrinSecretPayload& payload) {
  auto key = validate_secret_key(payload.key);
  if (!key) return key;
  if (payload.value.empty())
    return std::unexpected(core::Error{"Secret value is required", core::ErrorCode::invalid_input});
  if (!is_single_line(payload.value)) {
    return std::unexpected(core::Error{"Secret value must be a single line", core::ErrorCode::invalid_input});
  }
  const std::string scope_text = payload.scope.value_or("global");
  const std::string_view scope = core::trim(scope_text);
  if (!scope.empty() && scope != "global") {
    return std::unexpected(
        core::Error{"Only global Tovrin secret scope is supported from Ombrel", core::ErrorCode::invalid_input});
  }
  return key;
}

AdminResult<records::SecretChangeReply> save_secret_files(const std::string& home,
                                                          const records::SaveTovrinSecretPayload& payload,
                                                          const core::Clock& clock, core::FileSystem& files) {
  auto key = check_secret_save(payload);
  if (!key) return std::unexpected(std::move(key.error()));

  auto env_path = guarded(home, agent_secrets_env_path(home), kSecretsEnvFileName);
  if (!env_path) return std::unexpected(std::move(env_path.error()));
  auto text = read_secrets_env_file(*env_path);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string rendered = render_env_with_secret(*text, *key, payload.value);
  if (auto w = write_secrets_file_atomically(home, *env_path, rendered, kSecretsEnvFileName, files); !w) {
    return std::unexpected(std::move(w.error()));
  }

  auto catalog_path = guarded(home, secrets_catalog_path(home), kSecretsCatalogFileName);
  if (!catalog_path) return std::unexpected(std::move(catalog_path.error()));
  const std::optional<std::string> modified_at = file_modified_at(*env_path);
  auto catalog = load_secrets_catalog(*catalog_path);
  if (!catalog) return std::unexpected(std::move(catalog.error()));

  SecretCatalogUpsert upsert;
  upsert.key = *key;
  upsert.updated_at = modified_at ? *modified_at : utc_now_rfc3339(clock);
  upsert.label = payload.label;
  upsert.service = payload.service;
  upsert.purpose = payload.purpose;
  upsert.usage_notes = payload.usage_notes;
  upsert_secret_catalog_entry(catalog->entries, upsert);
  if (auto s = save_secrets_catalog(home, *catalog_path, catalog->entries, files); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return change_reply(catalog->entries, *key, true, modified_at);
}

AdminResult<records::SecretChangeReply> delete_secret_files(const std::string& home, std::string_view key_text,
                                                            const core::Clock& clock, core::FileSystem& files) {
  auto key = validate_secret_key(key_text);
  if (!key) return std::unexpected(std::move(key.error()));

  auto env_path = guarded(home, agent_secrets_env_path(home), kSecretsEnvFileName);
  if (!env_path) return std::unexpected(std::move(env_path.error()));
  auto text = read_secrets_env_file(*env_path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto w = write_secrets_file_atomically(home, *env_path, render_env_without_secret(*text, *key),
                                             kSecretsEnvFileName, files);
      !w) {
    return std::unexpected(std::move(w.error()));
  }

  auto catalog_path = guarded(home, secrets_catalog_path(home), kSecretsCatalogFileName);
  if (!catalog_path) return std::unexpected(std::move(catalog_path.error()));
  auto catalog = load_secrets_catalog(*catalog_path);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  mark_secret_entry_absent(catalog->entries, *key, utc_now_rfc3339(clock));
  if (auto s = save_secrets_catalog(home, *catalog_path, catalog->entries, files); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return change_reply(catalog->entries, *key, false, file_modified_at(*env_path));
}

AdminResult<records::SecretsDirectoryReply> read_secrets_directory(const std::string& home) {
  const fs::path env_path = agent_secrets_env_path(home);
  auto text = read_text_if_present(env_path);
  if (!text) {
    return std::unexpected(
        core::Error{"Failed to read Tovrin env metadata: " + std::string(io_error_kind_text(text.error())),
                    core::ErrorCode::unspecified});
  }
  const std::optional<std::string> modified_at = file_modified_at(env_path);
  auto catalog = load_secrets_catalog(secrets_catalog_path(home));
  if (!catalog) return std::unexpected(std::move(catalog.error()));

  std::set<std::string, std::less<>> present;
  const std::string env_text = text->value_or(std::string());
  for (auto& key : env_keys(env_text)) present.insert(std::move(key));
  std::map<std::string, const TovrinSecretCatalogEntry*, std::less<>> by_key;
  for (const auto& e : catalog->entries) by_key.emplace(e.key, &e);
  std::set<std::string, std::less<>> keys = present;
  for (const auto& [key, entry] : by_key) keys.insert(key);
  keys.insert(std::string(kOpenRouterManagementApiKey));
  keys.insert(std::string(kOpenRouterApiKey));

  records::SecretsDirectoryReply reply;
  reply.scope = "global";
  reply.path_label = std::string(kSecretsEnvPathLabel);
  reply.catalog_path_label = std::string(kSecretsCatalogPathLabel);
  reply.restart_note = std::string(kSecretsRestartNote);
  reply.agent_usage_guidance = std::string(kSecretsAgentUsageGuidance);
  reply.keys.reserve(keys.size());
  for (const auto& key : keys) {
    const bool is_present = present.contains(key);
    auto it = by_key.find(key);
    const TovrinSecretCatalogEntry entry = it != by_key.end() ? *it->second : default_secret_catalog_entry(key);
    reply.keys.push_back(secret_catalog_view(entry, is_present, modified_at));
  }
  return reply;
}

void enrich_secrets_directory(records::SecretsDirectoryReply& reply, const nlohmann::json& env_catalog) {
  if (!env_catalog.is_object()) return;
  auto vars = env_catalog.find("variables");
  if (vars == env_catalog.end() || !vars->is_object()) return;
  std::map<std::string, std::size_t, std::less<>> counts;
  for (auto& view : reply.keys) {
    auto found = vars->find(view.key);
    if (found == vars->end() || !found->is_object()) {
      view.category = "custom";
    } else {
      const nlohmann::json& d = *found;
      auto category = d.find("category");
      view.category = category != d.end() && category->is_string() && !category->get_ref<const std::string&>().empty()
                          ? category->get<std::string>()
                          : std::string("custom");
      if (auto url = d.find("signup_url");
          url != d.end() && url->is_string() && url->get_ref<const std::string&>().starts_with("https://")) {
        view.signup_url = url->get<std::string>();
      }
      if (auto desc = d.find("description"); desc != d.end() && desc->is_string()) {
        const std::string_view trimmed = core::trim(desc->get_ref<const std::string&>());
        if (!trimmed.empty()) view.description = std::string(trimmed);
      }
      if (core::trim(view.purpose).empty() && view.description) view.purpose = *view.description;
    }
    ++counts[*view.category];
  }
  std::vector<std::pair<std::string, std::size_t>> ordered(counts.begin(), counts.end());
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  reply.categories.clear();
  for (auto& [category, count] : ordered) reply.categories.push_back(std::move(category));
}

}  // namespace ombrel::admin
