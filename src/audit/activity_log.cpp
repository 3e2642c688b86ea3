#include "audit/activity_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "audit/ledger/io_util.hpp"
#include "core/diag.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "json/writer.hpp"
#include "redaction/registry.hpp"

namespace ombrel::audit {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kRemovedKeys = {
    "access_token", "refresh_token", "code", "code_verifier", "state", "ticket", "cookie", "Authorization", "authorization",
};

bool removed_key(std::string_view key) {
  for (auto k : kRemovedKeys) {
    if (k == key) return true;
  }
  return false;
}

void strip_keys(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (removed_key(it.key())) {
        it = value.erase(it);
      } else {
        strip_keys(*it);
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) strip_keys(item);
  }
}

std::string redact(std::string_view text) {
  return redaction::redact_text(text, redaction::PathPolicy::None, true).text;
}

// Missing folders are made private; existing ones are left alone.
void make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return;
  make_private_dirs(dir.parent_path() == dir ? fs::path() : dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) == 0) (void)::chmod(dir.c_str(), 0700);
}

}  // namespace

nlohmann::json build_audit_metadata(const nlohmann::json& value) {
  nlohmann::json stripped = value;
  strip_keys(stripped);
  if (stripped.is_string()) {
    const auto& text = stripped.get_ref<const std::string&>();
    if (text.empty()) return stripped;
    return nlohmann::json(redact(text));
  }
  std::string text = json::dump(stripped);
  if (text.empty()) return stripped;
  std::string redacted = redact(text);
  try {
    return nlohmann::json::parse(redacted);
  } catch (const nlohmann::json::exception&) {
    return stripped;
  }
}

std::string activity_entry_line(const records::AuthSession& session, std::string_view action, std::string_view target,
                                std::string_view request_id, std::uint16_t status, const core::DateTime& now) {
  std::string_view actor = core::trim(session.email);
  if (actor.empty()) actor = core::trim(session.sub);
  if (actor.empty()) actor = "system";
  nlohmann::json detail = build_audit_metadata(
      nlohmann::json{{"method", std::string(action)}, {"request_id", std::string(request_id)}, {"status", status}});

  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.plain_key("ts");
  w.date_time(now);
  w.plain_key("source");
  w.string("o-m");
  w.plain_key("actor");
  w.string(actor);
  w.plain_key("action");
  w.string(action);
  w.plain_key("target");
  w.string(target);
  w.plain_key("outcome");
  w.string(status >= 200 && status <= 299 ? "success" : "failure");
  w.plain_key("detail");
  w.value(detail);
  w.end_object();
  return line;
}

ActivityLog::ActivityLog(fs::path file, const core::Clock& clock) : file_(std::move(file)), clock_(clock) {}

void ActivityLog::write(const records::AuthSession& session, std::string_view action, std::string_view target,
                        std::string_view request_id, std::uint16_t status) {
  if (file_.empty()) return;
  try {
    std::string line = activity_entry_line(session, action, target, request_id, status,
                                           core::DateTime::from_time_point(clock_.wall_now()));
    line.push_back('\n');
    make_private_dirs(file_.parent_path());
    // The log names who changed what; keep it to the service account even
    // when it was created under a looser umask or by an older version. One
    // write of the whole line: concurrent entries never interleave.
    if (auto r = core::append_file(file_, line); !r) drops_.dropped(r.error().message);
  } catch (const std::exception& e) {
    // Best effort by design: the entry is lost, the request is not.
    drops_.dropped(e.what());
  }
}

}  // namespace ombrel::audit
