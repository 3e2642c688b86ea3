#pragma once

// Session cookies ended by sign-out. A session cookie carries the whole
// session, so without a list on the server a copy taken before sign-out
// (another tab, a proxy log, a stolen cookie) would keep working until it
// expires. Each revoked cookie is kept, as a hash, until it would have
// expired, in "revoked-sessions.json" (0600) of the private data folder, so
// a restart does not bring it back.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/codec.hpp"

namespace ombrel::auth {

// The form of revoked-sessions.json: the hex SHA-256 of each revoked cookie
// value, with the Unix second it expires at. `not_before`: sessions issued
// before that second are refused too (set when the file could not be read,
// so that a damaged list fails closed).
struct RevokedSessionsFile {
  std::int64_t not_before = 0;
  std::map<std::string, std::int64_t> sessions;
};

class RevokedSessions {
 public:
  explicit RevokedSessions(std::filesystem::path path) : path_(std::move(path)) {}

  // Loads the list; a missing file is an empty list. A file that cannot be
  // read or parsed is moved aside ("<name>.corrupt-<now>") with a warning,
  // and every session issued before `now` is refused from then on. Blocking.
  static std::shared_ptr<RevokedSessions> load(std::filesystem::path path, std::int64_t now);

  // Whether the cookie `value` of a session issued at `issued_at` (Unix
  // seconds) was revoked. Cheap while nothing was revoked.
  bool is_revoked(std::string_view value, std::int64_t issued_at) const;

  // Revokes the cookie until `expires_at`, drops entries already expired and
  // saves the list. Blocking.
  core::Result<void> revoke(std::string_view value, std::int64_t expires_at, std::int64_t now);

  const std::filesystem::path& path() const { return path_; }

 private:
  core::Result<void> save_locked() const;

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  RevokedSessionsFile file_;
  bool empty_ = true;  // no entry and no cut-off: no hashing per request
};

struct AuthState;
struct SignedSession;

// sign_session_cookie for a new sign-in. A cookie carries no nonce, so a
// sign-in in the same second as the sign-out of the same identity would get
// the very cookie just revoked; its expiry then moves a second earlier until
// it is one never revoked.
core::Result<std::string> sign_new_session_cookie(const AuthState& state, SignedSession& session);

}  // namespace ombrel::auth

OMBREL_JSON_DECLARE_CODEC(ombrel::auth::RevokedSessionsFile);
