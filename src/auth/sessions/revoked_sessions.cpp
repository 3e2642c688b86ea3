#include "auth/sessions/revoked_sessions.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/files/fs.hpp"
#include "auth/sessions/session.hpp"
#include "auth/state.hpp"
#include "json/record.hpp"

template <>
struct ombrel::json::Record<ombrel::auth::RevokedSessionsFile> {
  using T = ombrel::auth::RevokedSessionsFile;
  static constexpr std::string_view name = "RevokedSessionsFile";
  static constexpr FieldInfo fields[] = {field<&T::not_before>("not_before"), field<&T::sessions>("sessions")};
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::auth::RevokedSessionsFile);

namespace ombrel::auth {

namespace fs = std::filesystem;

namespace {

// Every entry is a sign-out of a validly signed session; a year of sessions
// signed out every minute stays far below this.
constexpr std::size_t kFileLimit = 64u << 20;

void drop_expired(RevokedSessionsFile& file, std::int64_t now) {
  std::erase_if(file.sessions, [now](const auto& entry) { return entry.second <= now; });
}

}  // namespace

std::shared_ptr<RevokedSessions> RevokedSessions::load(fs::path path, std::int64_t now) {
  auto list = std::make_shared<RevokedSessions>(std::move(path));
  std::error_code ec;
  if (fs::symlink_status(list->path_, ec).type() == fs::file_type::not_found) return list;
  std::string reason;
  if (auto text = core::read_file(list->path_, kFileLimit); !text) {
    reason = text.error().message;
  } else if (auto file = json::from_text<RevokedSessionsFile>(*text); !file) {
    reason = file.error().text();
  } else {
    list->file_ = std::move(*file);
    drop_expired(list->file_, now);
    list->empty_ = list->file_.sessions.empty() && list->file_.not_before == 0;
    return list;
  }
  // Without the list nobody can tell which sessions were signed out: refuse
  // every session issued so far; the operator signs in again.
  fs::path target = list->path_;
  target += fmt::format(".corrupt-{}", now);
  fs::rename(list->path_, target, ec);
  list->file_.not_before = now;
  list->empty_ = false;
  auto saved = list->save_locked();
  core::DiagLine line("WARN");
  line.text("revoked session list is unusable; every earlier session is refused")
      .kv("path", list->path_.string())
      .kv("reason", reason);
  if (ec) line.kv("moved_aside", false).kv("error", ec.message());
  if (!saved) line.kv("saved", false).kv("save_error", saved.error().message);
  line.emit();
  return list;
}

bool RevokedSessions::is_revoked(std::string_view value, std::int64_t issued_at) const {
  std::lock_guard guard(mutex_);
  if (empty_) return false;
  if (issued_at < file_.not_before) return true;
  if (file_.sessions.empty()) return false;
  return file_.sessions.contains(core::sha256_hex(value));
}

core::Result<void> RevokedSessions::revoke(std::string_view value, std::int64_t expires_at, std::int64_t now) {
  std::lock_guard guard(mutex_);
  drop_expired(file_, now);
  if (expires_at > now) file_.sessions.insert_or_assign(core::sha256_hex(value), expires_at);
  empty_ = file_.sessions.empty() && file_.not_before == 0;
  return save_locked();
}

core::Result<std::string> sign_new_session_cookie(const AuthState& state, SignedSession& session) {
  for (;;) {
    auto cookie = sign_session_cookie(state.config.session_secret, session);
    if (!cookie || !state.revoked_sessions || !state.revoked_sessions->is_revoked(*cookie, session.iat) ||
        session.exp <= session.iat + 1) {
      return cookie;
    }
    session.exp -= 1;
  }
}

core::Result<void> RevokedSessions::save_locked() const {
  return core::write_private_file(path_, json::to_text(file_));
}

}  // namespace ombrel::auth
