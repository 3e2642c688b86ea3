#include "files/contract.hpp"

#include <array>

#include "core/env/env_lookup.hpp"
#include "core/stable_sort.hpp"
#include "core/text/text.hpp"
#include "core/text/unicode.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace ombrel::files {

namespace {

constexpr std::string_view kSchemaHeader = "x-ombrel-files-schema";
constexpr std::string_view kReadOnlyHeader = "x-ombrel-files-read-only";
constexpr std::size_t kAttachmentNameChars = 120;
constexpr std::string_view kDefaultAttachmentName = "download.txt";

// Indexed by the error's value.
constexpr std::array<ManagedFileErrorInfo, 14> kErrors = {{
    {403, "managed file capability is unavailable"},
    {400, "managed file path is invalid"},
    {403, "managed file path is denied"},
    {403, "managed file path escapes its root"},
    {404, "managed file path is unavailable"},
    {404, "managed file target must be a regular file"},
    {400, "managed file target must be a directory"},
    {413, "managed file exceeds the byte limit"},
    {502, "managed file could not be read"},
    {415, "managed file type is not allowed"},
    {404, "managed file profile is unknown"},
    {404, "managed file gateway is unknown"},
    {503, "managed file gateway is unreachable"},
    {502, "managed file response scope does not match the request"},
}};

void append_upper_hex(std::string& out, std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
}

bool is_attachment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<std::string> managed_files_token_variable(std::string_view gateway_id, std::string_view profile_name) {
  auto gateway = tovrin::validate_fleet_identifier(gateway_id, "gateway id");
  auto profile = tovrin::validate_fleet_identifier(profile_name, "profile name");
  if (!gateway || !profile) return std::nullopt;
  std::string name(kFilesTokenVariablePrefix);
  append_upper_hex(name, *gateway);
  name += "_P_";
  append_upper_hex(name, *profile);
  return name;
}

std::optional<std::string> managed_files_token(const FilesTokens& tokens, std::string_view gateway_id,
                                               std::string_view profile_name) {
  const auto variable = managed_files_token_variable(gateway_id, profile_name);
  if (!variable) return std::nullopt;
  const auto found = tokens.values.find(*variable);
  if (found == tokens.values.end()) return std::nullopt;
  return core::env_text_of(found->second, {.trim = true, .empty_is_unset = true, .require_utf8 = true});
}

const ManagedFileErrorInfo& managed_file_error_info(ManagedFileError error) {
  return kErrors[static_cast<std::size_t>(error)];
}

http::Reply managed_file_error_reply(ManagedFileError error) {
  const ManagedFileErrorInfo& info = managed_file_error_info(error);
  return http::error_response(info.status, info.message);
}

void apply_files_headers(http::Reply& reply) {
  reply.headers.set("cache-control", "no-store");
  reply.headers.set("x-content-type-options", "nosniff");
  reply.headers.set(std::string(kSchemaHeader), std::string(records::kManagedFilesSchemaVersion));
  reply.headers.set(std::string(kReadOnlyHeader), "true");
}

std::string safe_attachment_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < name.size() && chars < kAttachmentNameChars; ++chars) {
    const core::Utf8Step step = core::utf8_decode_at(name, pos);
    out.push_back(step.length == 1 && is_attachment_char(name[pos]) ? name[pos] : '_');
    pos += step.length;
  }
  if (out.empty() || out == "." || out == "..") return std::string(kDefaultAttachmentName);
  return out;
}

void sort_managed_entries(std::vector<records::ManagedFileEntry>& entries) {
  struct Keyed {
    bool is_file;
    std::string key;
    records::ManagedFileEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) {
    const bool is_file = entry.kind != records::ManagedFileEntryKind::directory;
    std::string key = core::to_lower_full(entry.name);
    keyed.push_back(Keyed{is_file, std::move(key), std::move(entry)});
  }
  core::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.is_file != b.is_file) return !a.is_file;
    return a.key < b.key;
  });
  entries.clear();
  for (auto& k : keyed) entries.push_back(std::move(k.entry));
}

}  // namespace ombrel::files
