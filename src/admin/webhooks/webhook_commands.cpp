#include "admin/webhooks/webhook_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "core/text/unicode.hpp"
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

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to
// right without overlap; none when `from` does not occur. The output is
// sized once: command output can be many megabytes.
std::optional<std::string> replaced_all(std::string_view text, std::string_view from, std::string_view to) {
  std::size_t count = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, at + from.size())) {
    ++count;
  }
  if (count == 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() - count * from.size() + count * to.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// `scratch` takes the line with ASCII letters lower-cased, so a whole output
// is looked at without a lower-cased copy of all of it.
bool is_sensitive_line(std::string_view line, std::string& scratch) {
  scratch.assign(line);
  for (char& c : scratch) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"secret", "token", "password"}) {
    if (scratch.find(word) != std::string::npos) return true;
  }
  return false;
}

// `line` with each of `secrets` replaced in turn, each in what the one before
// left; `buffer` and `spare` hold the result when something was replaced.
std::string_view line_without_secrets(std::string_view line, std::span<const std::string_view> secrets,
                                      std::string& buffer, std::string& spare) {
  for (std::string_view secret : secrets) {
    std::size_t at = line.find(secret);
    if (at == std::string_view::npos) continue;
    spare.clear();
    std::size_t start = 0;
    for (; at != std::string_view::npos; at = line.find(secret, start)) {
      spare.append(line.substr(start, at - start));
      spare.append(kRedacted);
      start = at + secret.size();
    }
    spare.append(line.substr(start));
    buffer.swap(spare);
    line = buffer;
  }
  return line;
}

// The text cut into lines at line feeds (a final one starts no empty line),
// each with `secrets` replaced, then a carriage return at its end dropped,
// then masked when sensitive; joined with line feeds and redacted. The
// secrets hold no line feed, so replacing them line by line is replacing
// them in the whole text, without a copy of all of it.
std::string masked_webhook_lines(std::string_view text, std::span<const std::string_view> secrets) {
  std::string joined;
  joined.reserve(text.size());
  std::string lowered, buffer, spare;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = line_without_secrets(text.substr(start, end - start), secrets, buffer, spare);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (start > 0) joined.push_back('\n');
    joined.append(is_sensitive_line(line, lowered) ? kSensitiveWebhookLine : line);
    start = end + 1;
  }
  return redaction::redact_owned_text(std::move(joined), redaction::PathPolicy::Basename, true).text;
}

std::chrono::nanoseconds since(const core::DateTime& later, const core::DateTime& earlier) {
  return core::time_between(earlier, later);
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
  std::string scratch;
  return is_sensitive_line(line, scratch) ? std::string(kSensitiveWebhookLine) : std::string(line);
}

std::string redact_webhook_text(std::string_view text) { return masked_webhook_lines(text, {}); }

std::string redact_webhook_output(const std::vector<std::string>& args, std::string_view text) {
  std::vector<std::string_view> secrets;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == kSecretFlag && !args[i + 1].empty()) secrets.push_back(args[i + 1]);
  }
  const bool spans_lines = std::any_of(secrets.begin(), secrets.end(),
                                       [](std::string_view secret) { return secret.contains('\n'); });
  if (!spans_lines) return masked_webhook_lines(text, secrets);
  // A value with a line feed in it can match across lines: it is replaced in
  // the whole text before the text is cut into lines.
  std::optional<std::string> masked;
  for (std::string_view secret : secrets) {
    auto next = replaced_all(masked ? std::string_view(*masked) : text, secret, kRedacted);
    if (next) masked = std::move(next);
  }
  return masked_webhook_lines(masked ? std::string_view(*masked) : text, {});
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

core::Result<void> check_webhook_evidence(WebhookEvidenceRegistry& registry, const core::DateTime& evidence_checked_at,
                                          std::string_view evidence_token) {
  const core::DateTime now = registry.now();
  std::lock_guard lock(registry.mutex_);
  registry.prune(now, true);
  auto found = registry.tokens_.find(evidence_token);
  if (found == registry.tokens_.end())
    return std::unexpected(core::Error{std::string(kWebhookEvidenceMissing), core::ErrorCode::conflict});
  const auto age = since(now, found->second);
  if (age.count() < 0 || age > registry.window_ || !(found->second == evidence_checked_at)) {
    return std::unexpected(core::Error{std::string(kWebhookEvidenceMismatch), core::ErrorCode::conflict});
  }
  return {};
}

core::Result<std::string> normalize_webhook_route_name(std::string_view raw) {
  std::string name = core::to_lower_full(core::trim(raw));
  std::replace(name.begin(), name.end(), ' ', '-');
  const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; };
  const bool valid = !name.empty() && name.front() != '_' && name.front() != '-' &&
                     std::all_of(name.begin(), name.end(), allowed);
  if (!valid) return std::unexpected(core::Error{std::string(kWebhookNameRule), core::ErrorCode::invalid_input});
  return name;
}

asio::awaitable<core::Result<records::WebhookCommandReply>> run_webhook_command(std::vector<std::string> args,
                                                                                WebhookEvidenceRegistry& evidence,
                                                                                CliTiming timing) {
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
    co_return std::unexpected(core::Error{"Failed to run tovrin webhook: " + error, core::ErrorCode::upstream});
  }
  std::string out = redact_webhook_output(args, core::utf8_lossy(run->stdout_bytes));
  std::string err = redact_webhook_output(args, core::utf8_lossy(run->stderr_bytes));
  if (!run->status.success()) {
    co_return std::unexpected(
        core::Error{"Webhook command failed: " + display + "\n" + err + out, core::ErrorCode::upstream});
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
