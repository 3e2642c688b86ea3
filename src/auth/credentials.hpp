#pragma once

// The generated operator password and session-signing secret, kept in owner-
// only files of the private state folder so that a restart brings back the
// same password and keeps issued sessions valid.
//
// Reading opens without following a symbolic link and tightens a file that
// group or others can read (with a warning line). New content is written
// atomically (a crash never leaves an empty file that would silently
// regenerate the password or secret) and is checked to be mode 0600.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/config/config.hpp"
#include "core/error.hpp"

namespace ombrel::auth {

inline constexpr std::size_t kSessionSecretMinBytes = 32;

// OMBREL_DATA_DIR as given, else the places' private folder.
std::filesystem::path private_state_dir(const AuthPlaces& places);

// The first usable password of operator-credentials.txt, or a new one (18
// random bytes as unpadded base64url) written there.
core::Result<std::string> load_operator_password(const AuthPlaces& places, std::string_view username);

// OMBREL_SESSION_SECRET (at least 32 bytes once trimmed), else session.secret
// when it holds at least 32 bytes, else 32 new random bytes written there.
core::Result<std::string> load_session_secret(const AuthPlaces& places);

// The password a credentials file yields: the first non-empty value of a
// "password=" line, or of a line holding ":" that does not start with "#".
std::optional<std::string> password_from_credentials_text(std::string_view text);

}  // namespace ombrel::auth
