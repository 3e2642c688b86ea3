#pragma once

// The managed-files contract as both of its ends share it: the capability
// token's variable and its lookup, the error vocabulary with its fixed
// statuses and messages, the headers every reply of the gateway's file
// routes carries, the attachment name of a download and the order of a
// listing's entries.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply.hpp"
#include "records/files.hpp"

namespace ombrel::files {

// The request header that carries the capability token.
inline constexpr std::string_view kFilesTokenHeader = "x-ombrel-files-token";
// What the route listing and the route traits call that credential.
inline constexpr std::string_view kFilesTokenCredential = "files-token";
// Every token variable's name begins so; the gateway id and the profile
// name follow in upper-case hexadecimal.
inline constexpr std::string_view kFilesTokenVariablePrefix = "OMBREL_MANAGED_FILES_TOKEN_V1_G_";

// The token variables as start-up read them: each variable whose name has
// the prefix above, with its raw value.
struct FilesTokens {
  std::map<std::string, std::string, std::less<>> values;
};

// The variable that holds the token of (gateway id, profile name), both
// first checked and trimmed with the fleet identifier rule; none when either
// fails it.
std::optional<std::string> managed_files_token_variable(std::string_view gateway_id, std::string_view profile_name);

// The configured token of the pair: the variable's value trimmed; none when
// the pair is invalid or the variable is unset, not UTF-8 or blank.
std::optional<std::string> managed_files_token(const FilesTokens& tokens, std::string_view gateway_id,
                                               std::string_view profile_name);

// Every failure of a managed-file operation, on either end.
enum class ManagedFileError : std::uint8_t {
  capability_unavailable,
  invalid_path,
  denied_path,
  escapes_root,
  path_unavailable,
  not_regular_file,
  not_directory,
  too_large,
  unreadable,
  type_not_allowed,
  unknown_profile,
  unknown_gateway,
  gateway_unreachable,
  scope_mismatch,
};

struct ManagedFileErrorInfo {
  std::uint16_t status;
  std::string_view message;
};

const ManagedFileErrorInfo& managed_file_error_info(ManagedFileError error);
// The common error reply of the error: its status and {"error": message}.
http::Reply managed_file_error_reply(ManagedFileError error);

// Sets the four headers every reply of the file routes carries, replacing
// any value the reply had for them.
void apply_files_headers(http::Reply& reply);

// The file name a download is offered under: at most the first 120
// characters of `name`, ASCII letters, digits, ".", "-" and "_" kept and
// every other character "_"; "download.txt" for an empty result, "." or "..".
std::string safe_attachment_name(std::string_view name);

// Orders a listing: directories first, then by the full Unicode lower-case
// form of the name compared as bytes; equal keys keep their order.
void sort_managed_entries(std::vector<records::ManagedFileEntry>& entries);

}  // namespace ombrel::files
