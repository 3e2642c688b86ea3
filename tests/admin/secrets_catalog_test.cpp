#include "admin/secrets/secrets_catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "admin/route_errors.hpp"
#include "json/codec.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::admin {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> keys_of(const std::vector<TovrinSecretCatalogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.key);
  return out;
}

std::string entry_json(const std::string& key, const std::string& extra = {}, const std::string& name = {}) {
  return R"({"key": ")" + key + R"(", "name": ")" + name + R"(", "label": "", "service": "S", "purpose": "P", "usage_notes": "U",
             "scope": "", "available": true, "present": false, "path_label": "elsewhere")" +
         extra + "}";
}

class SecretsCatalog : public ::testing::Test {
 protected:
  SecretsCatalog() : home_(dir_.path().string()), path_(secrets_catalog_path(home_)) {}
  void put(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  test::TempDir dir_;
  std::string home_;
  fs::path path_;
};

TEST_F(SecretsCatalog, MissingFileGivesTheBuiltInsManagementFirst) {
  auto file = load_secrets_catalog(path_);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->version, 1u);
  EXPECT_EQ(keys_of(file->entries), (std::vector<std::string>{"OPENROUTER_MANAGEMENT_API_KEY", "OPENROUTER_API_KEY"}));
  EXPECT_FALSE(file->entries[0].present);
  EXPECT_EQ(file->entries[1].label, "OpenRouter API Key");
  EXPECT_EQ(file->entries[1].service, "OpenRouter");
  EXPECT_FALSE(file->entries[1].updated_at);
}

TEST_F(SecretsCatalog, ThreeFormsAndNormalisation) {
  const std::string one = entry_json("  MY__S3_KEY ");
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t version;
  };
  const std::vector<Case> forms = {
      {"object", R"({"version": 7, "other": 1, "entries": [)" + one + "]}\n\t\r ", 7},
      {"two-element array", "[3, [" + one + "]]", 3},
      {"bare array", "[" + one + "]", 1},
  };
  for (const auto& c : forms) {
    SCOPED_TRACE(c.name);
    put(c.text);
    auto file = load_secrets_catalog(path_);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->version, c.version);
    EXPECT_EQ(keys_of(file->entries),
              (std::vector<std::string>{"MY__S3_KEY", "OPENROUTER_MANAGEMENT_API_KEY", "OPENROUTER_API_KEY"}));
    const auto& e = file->entries[0];
    EXPECT_EQ(e.name, "MY__S3_KEY");
    EXPECT_EQ(e.label, "My S3 Key");
    EXPECT_EQ(e.scope, "global");
    EXPECT_EQ(e.path_label, "~/.tovrin/.env");
    EXPECT_FALSE(e.available);  // follows present
    EXPECT_EQ(e.service, "S");
  }

  // A blank key takes the name; the first entry of a key wins.
  put("[" + entry_json(" ", "", "NAMED") + "," +
      entry_json("NAMED", R"(, "updated_at": "2026-01-01T00:00:00+00:00")") + "," + entry_json("OPENROUTER_API_KEY") +
      "]");
  auto file = load_secrets_catalog(path_);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(keys_of(file->entries),
            (std::vector<std::string>{"NAMED", "OPENROUTER_API_KEY", "OPENROUTER_MANAGEMENT_API_KEY"}));
  EXPECT_FALSE(file->entries[0].updated_at);
  EXPECT_EQ(file->entries[1].service, "S");  // an existing built-in entry is left as it is
}

TEST_F(SecretsCatalog, RefusedTexts) {
  struct Case {
    const char* name;
    std::string text;
    unsigned status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 400, "Tovrin secrets catalog JSON is invalid"},
      {"trailing comma", "[" + entry_json("A") + ",]", 400, "Tovrin secrets catalog JSON is invalid"},
      {"second value", "[" + entry_json("A") + "] []", 400, "Tovrin secrets catalog JSON is invalid"},
      {"entry without path_label", R"([{"key": "A", "name": "A", "label": "", "service": "", "purpose": "",
         "usage_notes": "", "scope": "", "available": true, "present": true}])",
       400, "Tovrin secrets catalog JSON is invalid"},
      {"repeated member", "[" + entry_json("A", R"(, "key": "B")") + "]", 400,
       "Tovrin secrets catalog JSON is invalid"},
      {"wrong type", R"({"version": "1", "entries": []})", 400, "Tovrin secrets catalog JSON is invalid"},
      {"lower-case key", "[" + entry_json("lower") + "]", 400, "Secret name must match [A-Z_][A-Z0-9_]*"},
      {"blank key and name", "[" + entry_json("") + "]", 400, "Secret name is required"},
      {"not UTF-8", "[\"\xff\"]", 500, "Failed to read Tovrin secrets catalog: invalid data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    auto file = load_secrets_catalog(path_);
    ASSERT_FALSE(file);
    EXPECT_EQ(kAdminErrors.status(file.error().code), c.status);
    EXPECT_EQ(file.error().message, c.message);
  }
}

TEST_F(SecretsCatalog, SavedFileLayout) {
  auto file = load_secrets_catalog(path_);
  ASSERT_TRUE(file);
  TovrinSecretCatalogEntry custom = default_secret_catalog_entry("A_KEY");
  custom.label = "Line \"one\"\\ \u00e9";
  custom.present = true;
  custom.updated_at = "2026-03-01T08:15:30.250+00:00";
  file->entries.insert(file->entries.begin(), custom);
  ASSERT_TRUE(save_secrets_catalog(home_, path_, file->entries, core::file_system()));
  std::ifstream in(path_, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const std::string expected = R"({
  "version": 1,
  "entries": [
    {
      "key": "A_KEY",
      "name": "A_KEY",
      "label": "Line \"one\"\\ )" "\u00e9" R"(",
      "service": "Custom",
      "purpose": "Custom/private app credential.",
      "usage_notes": "Agents should use this environment variable name directly from runtime environment and keep the value out of logs, prompts, project files, and frontend code.",
      "scope": "global",
      "available": true,
      "present": true,
      "path_label": "~/.tovrin/.env",
      "updated_at": "2026-03-01T08:15:30.250+00:00"
    },
    {
      "key": "OPENROUTER_API_KEY",
      "name": "OPENROUTER_API_KEY",
      "label": "OpenRouter API Key",
      "service": "OpenRouter",
      "purpose": "Authenticate model inference calls through OpenRouter.",
      "usage_notes": "Agents should read OPENROUTER_API_KEY from their process environment. Do not print or paste the value.",
      "scope": "global",
      "available": false,
      "present": false,
      "path_label": "~/.tovrin/.env"
    },
    {
      "key": "OPENROUTER_MANAGEMENT_API_KEY",
      "name": "OPENROUTER_MANAGEMENT_API_KEY",
      "label": "OpenRouter Management API Key",
      "service": "OpenRouter",
      "purpose": "Manage OpenRouter account, credits, keys, and operational metadata when supported.",
      "usage_notes": "Use this only from backend/agent runtime code that needs OpenRouter account management. Never expose it to frontend bundles or logs.",
      "scope": "global",
      "available": false,
      "present": false,
      "path_label": "~/.tovrin/.env"
    }
  ]
}
)";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(render_secrets_catalog({}).value(), "{\n  \"version\": 1,\n  \"entries\": []\n}\n");

  // What was saved loads back unchanged; a bare array saves as the object form.
  auto again = load_secrets_catalog(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::to_text(*again), json::to_text(TovrinSecretCatalogFile{1, again->entries}));
  EXPECT_EQ(again->entries.size(), 3u);
}

TEST(SecretCatalogLabels, FromKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"MY_API_KEY", "My Api Key"}, {"__MY__API__", "My Api"}, {"S3_BUCKET", "S3 Bucket"}, {"___", ""}, {"X", "X"},
  };
  for (const auto& [key, label] : cases) EXPECT_EQ(secret_label_from_key(key), label) << key;
}

TEST(SecretCatalogView, PresenceAndTimes) {
  TovrinSecretCatalogEntry stored = default_secret_catalog_entry("FOO");
  stored.present = false;
  const std::optional<std::string> file_time = "2026-01-01T00:00:00+00:00";
  struct Case {
    std::optional<std::string> own;
    std::optional<std::string> file;
    bool present;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, file_time, true, file_time},
      {std::nullopt, std::nullopt, false, std::nullopt},
      {"2025-05-05T05:05:05+00:00", file_time, true, "2025-05-05T05:05:05+00:00"},
  };
  for (const auto& c : cases) {
    stored.updated_at = c.own;
    const auto view = secret_catalog_view(stored, c.present, c.file);
    EXPECT_EQ(view.present, c.present);
    EXPECT_EQ(view.available, c.present);
    EXPECT_EQ(view.updated_at, c.expected);
    EXPECT_EQ(view.path_label, "~/.tovrin/.env");
    EXPECT_FALSE(view.category || view.signup_url || view.description);
  }
}

}  // namespace
}  // namespace ombrel::admin
