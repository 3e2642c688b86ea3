#pragma once

// The agent's secrets file, HOME/.tovrin/.env, and the helpers that every
// secrets route shares: where it and its catalogue live, the guard every
// write passes, the key rule, the line rule, the two rewrites (set one key,
// remove one key), the atomic writer and the timestamps.
//
// Values go one way only: a value is encoded into the file and never read
// back. Reading the file serves to find key names and to rewrite it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "core/files/fs_temp.hpp"

namespace ombrel::core {
class FileSystem;
}

namespace ombrel::admin {

template <class T>
using AdminResult = core::Result<T>;

inline constexpr std::string_view kSecretsEnvFileName = ".env";
inline constexpr std::string_view kSecretsCatalogFileName = "secrets.catalog.json";
inline constexpr std::string_view kSecretsEnvPathLabel = "~/.tovrin/.env";
inline constexpr std::string_view kSecretsCatalogPathLabel = "~/.tovrin/secrets.catalog.json";

// <home>/.tovrin/.env and <home>/.tovrin/secrets.catalog.json, `home` being
// the account's home directory.
std::filesystem::path agent_secrets_env_path(const std::string& home);
// How the atomic write of `file_name` names its temporary, beside it.
core::TempNamePattern secrets_temp_pattern(std::string_view file_name);
std::filesystem::path secrets_catalog_path(const std::string& home);

// Passes only <home>/.tovrin/<file_name>, compared component by component
// (repeated and trailing separators ignored; links and ".." not resolved).
AdminResult<void> guard_secrets_path(const std::string& home, const std::filesystem::path& path,
                                     std::string_view file_name);

// The trimmed key, when it is [A-Z_][A-Z0-9_]*; 400 otherwise.
AdminResult<std::string> validate_secret_key(std::string_view text);
// The same rule without the messages.
bool is_secret_key(std::string_view text);

// The key a line assigns ("KEY=...", "export KEY=...", spaces around the
// key), or nothing. The text after "=" is never looked at.
std::optional<std::string> parse_env_line(std::string_view line);

// The lines of a secrets text: "\n" ends a line, a "\r" before it belongs to
// the ending, and text after the last "\n" is a line when not empty.
std::vector<std::string_view> split_env_lines(std::string_view text);

// One assignment as the rewrites read the text: its key and the lines its
// value spans. A key line's value that opens a quote runs to the first later
// line holding that quote (a backslash escapes inside double quotes); when
// no line closes it, it is that line alone. So a line inside another key's
// multi-line value assigns nothing.
struct EnvAssignment {
  std::string key;
  std::vector<std::string_view> lines;  // into the text
};
std::vector<EnvAssignment> env_assignments(std::string_view text);
// Their keys, in file order (repeats included).
std::vector<std::string> env_keys(std::string_view text);

// A secrets or catalogue file's whole text, which must be UTF-8 (else an
// invalid_input error without errno: "invalid data"); nothing when missing.
core::Result<std::optional<std::string>> read_text_if_present(const std::filesystem::path& path);

// The file's text; a missing file reads as "". Anything else, text that is
// not UTF-8 included, is 500 "Failed to read Tovrin env file: <kind>".
AdminResult<std::string> read_secrets_env_file(const std::filesystem::path& path);

// How a value is written: bare when every character is an ASCII letter,
// digit or one of "+-./:@_", else in double quotes with \ before ", $, \
// and `.
std::string encode_env_value(std::string_view value);

// The text with every assignment of `key` set to KEY=<encoded value>, or the
// line appended when there is none. A key line whose quoted value runs over
// several lines is replaced whole. Another key's value whose quote never
// closes stays open ahead of the set line: the key's assignments after it
// are dropped and the line goes just before it, so that the set line is
// always read as its own and a later removal finds it. Other lines are kept
// as they are.
std::string render_env_with_secret(std::string_view text, std::string_view key, std::string_view value);
// The text without any line of `key` (multi-line quoted values whole).
std::string render_env_without_secret(std::string_view text, std::string_view key);

// Replaces <home>/.tovrin/<file_name> whole, mode 0600: a temporary file
// ".<file_name>.ombrel.<uuid>.tmp" created exclusively beside it, flushed,
// renamed over it, the folder flushed, then the target set to 0600 again.
// A missing folder is created 0700.
AdminResult<void> write_secrets_file_atomically(const std::string& home, const std::filesystem::path& path,
                                                std::string_view content, std::string_view file_name,
                                                core::FileSystem& files);

// The short lower-case text of a failed file operation's kind ("entity not
// found", "permission denied", "invalid data", ...). Never the system's own
// message or a path.
std::string_view io_error_kind_text(const core::Error& error);
std::string_view io_errno_kind_text(int err);

// The file's modification time as UTC time text ("...+00:00"), or nothing.
std::optional<std::string> file_modified_at(const std::filesystem::path& path);
// `clock`'s wall time as UTC time text.
std::string utc_now_rfc3339(const core::Clock& clock);

}  // namespace ombrel::admin
