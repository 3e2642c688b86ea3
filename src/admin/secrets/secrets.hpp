#pragma once

// The work behind the three secrets routes, as plain synchronous steps over
// the two files (the routes run them on the blocking pool, saves and deletes
// under the service's secrets mutex), and the listing's enrichment by the
// platform's own variable catalogue.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "admin/secrets/secrets_catalog.hpp"
#include "core/time/clock.hpp"
#include "records/administration.hpp"

namespace ombrel::core {
class FileSystem;
}

namespace ombrel::admin {

inline constexpr std::string_view kSecretsRestartNote =
    "Saved secrets are available to new Tovrin sessions. Running gateway or long-lived agent processes may need "
    "/reload or restart to pick up changes.";
inline constexpr std::string_view kSecretsAgentUsageGuidance =
    "Agents should inspect this Secrets Directory metadata to find the correct environment variable name, then read "
    "the value from process environment variables only. Do not print, log, expose, or copy secret values. Do not "
    "store secrets in project files, task notes, prompts, frontend code, screenshots, or generated artifacts.";

// What a save hands the catalogue step.
struct SecretCatalogUpsert {
  std::string key;
  std::string scope = "global";
  std::string updated_at;
  std::optional<std::string> label;
  std::optional<std::string> service;
  std::optional<std::string> purpose;
  std::optional<std::string> usage_notes;
  bool present = true;
};

// NUL, CR and LF become spaces, then trimmed; blank is absent.
std::optional<std::string> clean_catalog_text(const std::optional<std::string>& text);

void upsert_secret_catalog_entry(std::vector<TovrinSecretCatalogEntry>& entries, const SecretCatalogUpsert& upsert);
void mark_secret_entry_absent(std::vector<TovrinSecretCatalogEntry>& entries, std::string_view key,
                              const std::string& timestamp);

// The checks a save makes before touching a file: the key (trimmed), a
// value that is not empty and holds no line break or other control
// character but TAB, and the scope. The validated key.
AdminResult<std::string> check_secret_save(const records::SaveTovrinSecretPayload& payload);

// Writes the value into .env, then records the key in the catalogue. The
// caller holds the secrets mutex.
AdminResult<records::SecretChangeReply> save_secret_files(const std::string& home,
                                                          const records::SaveTovrinSecretPayload& payload,
                                                          const core::Clock& clock, core::FileSystem& files);
// Removes the key from .env and marks it absent in the catalogue. The
// caller holds the secrets mutex.
AdminResult<records::SecretChangeReply> delete_secret_files(const std::string& home, std::string_view key_text,
                                                            const core::Clock& clock, core::FileSystem& files);

// The directory as the files give it: every key of .env, of the catalogue
// and the two built-in keys, without categories.
AdminResult<records::SecretsDirectoryReply> read_secrets_directory(const std::string& home);

// Adds category, sign-up link and description from the bridge's env.catalog
// value, and the categories by count. A value without a "variables" object
// changes nothing.
void enrich_secrets_directory(records::SecretsDirectoryReply& reply, const nlohmann::json& env_catalog);

}  // namespace ombrel::admin
