#include "files/contract.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::files {
namespace {

constexpr std::string_view kLocalDefault = "OMBREL_MANAGED_FILES_TOKEN_V1_G_6C6F63616C_P_64656661756C74";

TEST(FilesToken, VariableNameAndValueRules) {
  EXPECT_EQ(managed_files_token_variable("local", "default"), kLocalDefault);
  EXPECT_EQ(managed_files_token_variable(" local ", "default\t"), kLocalDefault);
  EXPECT_EQ(managed_files_token_variable("Local", "default"), std::nullopt);
  EXPECT_EQ(managed_files_token_variable("local", ""), std::nullopt);

  struct Case {
    std::string name;
    std::string value;
    std::optional<std::string> token;
  };
  const std::string lower_hex = "OMBREL_MANAGED_FILES_TOKEN_V1_G_6c6f63616c_P_64656661756c74";
  for (const Case& c : std::vector<Case>{
           {std::string(kLocalDefault), " s3cr3t-value\n", "s3cr3t-value"},
           {std::string(kLocalDefault), "   ", std::nullopt},
           {std::string(kLocalDefault), "", std::nullopt},
           {std::string(kLocalDefault), "ab\xff", std::nullopt},
           {lower_hex, "s3cr3t-value", std::nullopt},
       }) {
    FilesTokens tokens;
    tokens.values[c.name] = c.value;
    EXPECT_EQ(managed_files_token(tokens, "local", "default"), c.token) << c.name << " = " << c.value;
    EXPECT_EQ(managed_files_token(tokens, " local ", "default"), c.token) << c.name;
    EXPECT_EQ(managed_files_token(tokens, "local", "work"), std::nullopt);
  }
}

TEST(FilesErrors, EveryValueHasItsStatusAndMessage) {
  struct Case {
    ManagedFileError error;
    std::uint16_t status;
    std::string_view message;
  };
  for (const Case& c : {
           Case{ManagedFileError::capability_unavailable, 403, "managed file capability is unavailable"},
           Case{ManagedFileError::invalid_path, 400, "managed file path is invalid"},
           Case{ManagedFileError::denied_path, 403, "managed file path is denied"},
           Case{ManagedFileError::escapes_root, 403, "managed file path escapes its root"},
           Case{ManagedFileError::path_unavailable, 404, "managed file path is unavailable"},
           Case{ManagedFileError::not_regular_file, 404, "managed file target must be a regular file"},
           Case{ManagedFileError::not_directory, 400, "managed file target must be a directory"},
           Case{ManagedFileError::too_large, 413, "managed file exceeds the byte limit"},
           Case{ManagedFileError::unreadable, 502, "managed file could not be read"},
           Case{ManagedFileError::type_not_allowed, 415, "managed file type is not allowed"},
           Case{ManagedFileError::unknown_profile, 404, "managed file profile is unknown"},
           Case{ManagedFileError::unknown_gateway, 404, "managed file gateway is unknown"},
           Case{ManagedFileError::gateway_unreachable, 503, "managed file gateway is unreachable"},
           Case{ManagedFileError::scope_mismatch, 502, "managed file response scope does not match the request"},
       }) {
    const http::Reply reply = managed_file_error_reply(c.error);
    EXPECT_EQ(reply.status, c.status) << c.message;
    EXPECT_EQ(reply.buffered_body(), R"({"error":")" + std::string(c.message) + R"("})");
  }
}

TEST(FilesHeaders, ReplaceWhatTheReplyHad) {
  http::Reply reply = http::json_reply("{}");
  reply.headers.set("cache-control", "max-age=60");
  reply.headers.add("x-ombrel-files-read-only", "false");
  apply_files_headers(reply);
  EXPECT_EQ(reply.headers.get_all("cache-control"), std::vector<std::string_view>{"no-store"});
  EXPECT_EQ(reply.headers.get_all("x-ombrel-files-read-only"), std::vector<std::string_view>{"true"});
  EXPECT_EQ(reply.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(reply.headers.get("x-ombrel-files-schema"), "ombrel.files.v1");
}

TEST(FilesAttachmentName, KeepsOnlyPlainCharacters) {
  struct Case {
    std::string name;
    std::string attachment;
  };
  for (const Case& c : std::vector<Case>{
           {"Q3 report.md", "Q3_report.md"},
           {"Report (final).md", "Report__final_.md"},
           {"\xc3\xa9.txt", "_.txt"},
           {"a\"b/c\\d.txt", "a_b_c_d.txt"},
           {"", "download.txt"},
           {".", "download.txt"},
           {"..", "download.txt"},
           {"...", "..."},
           {std::string(130, 'x') + ".md", std::string(120, 'x')},
           {std::string(119, 'x') + "\xe2\x82\xac\xe2\x82\xac", std::string(119, 'x') + "_"},
       }) {
    EXPECT_EQ(safe_attachment_name(c.name), c.attachment) << c.name;
  }
}

TEST(FilesEntryOrder, DirectoriesFirstThenLowerCasedBytesStable) {
  using records::ManagedFileEntry;
  using records::ManagedFileEntryKind;
  const auto file = [](std::string name) { return ManagedFileEntry{name, name, ManagedFileEntryKind::file, 1, {}}; };
  std::vector<ManagedFileEntry> entries{file("b"), file("A"), {"dir", "dir", ManagedFileEntryKind::directory, {}, {}},
                                        file("a"), file("ab"), file("\xc3\x89tude"), file("Z")};
  sort_managed_entries(entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "A", "a", "ab", "b", "Z", "\xc3\x89tude"}));
}

}  // namespace
}  // namespace ombrel::files
