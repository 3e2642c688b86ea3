#include "admin/webhook_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "redaction/registry.hpp"

namespace ombrel::admin {

namespace asio = boost::asio;
using RunKind = core::process::RunError::Kind;

namespace {

constexpr std::string_view kSecretFlag = "--secret";
constexpr std::string_view kRedacted = "[REDACTED]";

bool is_shell_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(",-./:=_").find(c) != std::string_view::npos;
}

std::string shell_quote(std::string_view arg) {
  if (arg.empty() || std::all_of(arg.begin(), arg.end(), is_shell_safe)) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') out.append("'\"'\"'");
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  if (start == 0) return;
  out.append(text, start);
  text = std::move(out);
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `lowered` is the line with ASCII letters lower-cased.
bool is_sensitive_line(std::string_view lowered) {
  for (std::string_view word : {"secret", "token", "password"}) {
    if (lowered.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::chrono::nanoseconds since(const core::DateTime& later, const core::DateTime& earlier) {
  return later.time_point() - earlier.time_point();
}

}  // namespace

std::string webhook_display_command(const std::vector<std::string>& args) {
  std::string out = "tovrin webhook";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool secret = i > 0 && args[i - 1] == kSecretFlag;
    out.push_back(' ');
    out.append(shell_quote(secret ? kRedacted : std::string_view(args[i])));
  }
  return out;
}

std::string mask_sensitive_webhook_line(std::string_view line) {
  return is_sensitive_line(ascii_lowered(line)) ? std::string(kSensitiveWebhookLine) : std::string(line);
}

std::string redact_webhook_text(std::string_view text) {
  // Lower-cased once for the whole text: the lines are looked at in place.
  const std::string lowered = ascii_lowered(text);
  std::string joined;
  joined.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    if (end > start && text[end - 1] == '\r') --end;
    if (start > 0) joined.push_back('\n');
    const bool sensitive = is_sensitive_line(std::string_view(lowered).substr(start, end - start));
    joined.append(sensitive ? kSensitiveWebhookLine : text.substr(start, end - start));
    start = next;
  }
  return redaction::redact_text(joined, redaction::PathPolicy::Basename, true).text;
}

std::string redact_webhook_output(const std::vector<std::string>& args, std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != kSecretFlag || args[i + 1].empty()) continue;
    if (out.empty()) out.assign(text);
    replace_all(out, args[i + 1], kRedacted);
  }
  return redact_webhook_text(out.empty() ? text : std::string_view(out));
}

core::DateTime WebhookEvidenceRegistry::now() const {
  return core::DateTime::from_time_point(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->wall_now()));
}

void WebhookEvidenceRegistry::prune(const core::DateTime& now, bool drop_future) {
  std::erase_if(tokens_, [&](const auto& entry) {
    const auto age = since(now, entry.second);
    return age > window_ || (drop_future && age.count() < 0);
  });
}

std::string issue_webhook_evidence(WebhookEvidenceRegistry& registry, const core::DateTime& issued_at) {
  std::string token = core::uuid_v4();
  const core::DateTime now = registry.now();
  std::lock_guard lock(registry.mutex_);
  registry.prune(now, false);
  while (registry.tokens_.size() >= kWebhookEvidenceMaxTokens) {
    auto oldest = std::min_element(registry.tokens_.begin(), registry.tokens_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    registry.tokens_.erase(oldest);
  }
  registry.tokens_.insert_or_assign(token, issued_at);
  return token;
}

std::expected<void, http::ApiError> check_webhook_evidence(WebhookEvidenceRegistry& registry,
                                                           const core::DateTime& evidence_checked_at,
                                                           std::string_view evidence_token) {
  const core::DateTime now = registry.now();
  std::lock_guard lock(registry.mutex_);
  registry.prune(now, true);
  auto found = registry.tokens_.find(evidence_token);
  if (found == registry.tokens_.end()) return std::unexpected(http::ApiError{409, std::string(kWebhookEvidenceMissing)});
  const auto age = since(now, found->second);
  if (age.count() < 0 || age > registry.window_ || !(found->second == evidence_checked_at)) {
    return std::unexpected(http::ApiError{409, std::string(kWebhookEvidenceMismatch)});
  }
  return {};
}

std::expected<std::string, http::ApiError> normalize_webhook_route_name(std::string_view raw) {
  std::string name = core::to_lower_full(core::trim(raw));
  std::replace(name.begin(), name.end(), ' ', '-');
  const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
  const bool valid = !name.empty() && name.front() != '_' && name.front() != '-' &&
                     std::all_of(name.begin(), name.end(), allowed);
  if (!valid) return std::unexpected(http::ApiError{400, std::string(kWebhookNameRule)});
  return name;
}

asio::awaitable<std::expected<records::WebhookCommandReply, http::ApiError>> run_webhook_command(
    std::vector<std::string> args, WebhookEvidenceRegistry& evidence, CliTiming timing) {
  std::string display = webhook_display_command(args);
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("webhook");
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = co_await run_tovrin(std::move(argv), kWebhookCommandLimit, timing);
  if (!run) {
    const std::string error = run.error().kind == RunKind::kTimedOut
                                  ? fmt::format("timed out after {} seconds", kWebhookCommandLimit.count())
                                  : run.error().message;
    co_return std::unexpected(http::ApiError{502, "Failed to run tovrin webhook: " + error});
  }
  std::string out = redact_webhook_output(args, core::utf8_lossy(run->stdout_bytes));
  std::string err = redact_webhook_output(args, core::utf8_lossy(run->stderr_bytes));
  if (!run->status.success()) {
    co_return std::unexpected(http::ApiError{502, "Webhook command failed: " + display + "\n" + err + out});
  }
  records::WebhookCommandReply reply;
  reply.ok = true;
  reply.command = std::move(display);
  reply.stdout_text = std::move(out);
  reply.stderr_text = std::move(err);
  reply.evidence_checked_at = evidence.now();
  reply.evidence_token = issue_webhook_evidence(evidence, reply.evidence_checked_at);
  co_return reply;
}

}  // namespace ombrel::admin
