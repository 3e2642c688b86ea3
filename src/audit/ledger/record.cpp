#include "audit/ledger/record.hpp"

#include <sys/stat.h>

#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/ledger/io_util.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "redaction/regex.hpp"
#include "redaction/registry.hpp"

template <>
struct ombrel::json::Record<ombrel::audit::AuditActor> {
  using T = ombrel::audit::AuditActor;
  static constexpr std::string_view name = "AuditActor";
  static constexpr FieldInfo fields[] = {
      field<&T::sub>("sub"),
      field<&T::email>("email"),
      field<&T::provider>("provider"),
  };
};

template <>
struct ombrel::json::Record<ombrel::audit::AuditRecord> {
  using T = ombrel::audit::AuditRecord;
  static constexpr std::string_view name = "AuditRecord";
  static constexpr FieldInfo fields[] = {
      field<&T::version>("version"),
      field<&T::event_id>("event_id"),
      field<&T::request_id>("request_id"),
      field<&T::timestamp>("timestamp"),
      field<&T::actor>("actor"),
      field<&T::action>("action"),
      field<&T::target>("target"),
      field<&T::result>("result"),
      field<&T::source>("source"),
      field<&T::before_digest>("before_digest").omit_when_absent(),
      field<&T::after_digest>("after_digest").omit_when_absent(),
      field<&T::prev_hash>("prev_hash"),
      field<&T::record_hash>("record_hash"),
  };
};

namespace ombrel::audit {

namespace {

void write_line(std::string& out, const AuditRecord& r, bool blank_hash) {
  json::Writer w(out);
  w.begin_object();
  w.plain_key("version");
  w.unsigned_integer(r.version);
  w.plain_key("event_id");
  w.string(r.event_id);
  w.plain_key("request_id");
  w.string(r.request_id);
  w.plain_key("timestamp");
  w.date_time(r.timestamp);
  w.plain_key("actor");
  w.begin_object();
  w.plain_key("sub");
  w.string(r.actor.sub);
  w.plain_key("email");
  w.string(r.actor.email);
  w.plain_key("provider");
  w.string(r.actor.provider);
  w.end_object();
  w.plain_key("action");
  w.string(r.action);
  w.plain_key("target");
  w.string(r.target);
  w.plain_key("result");
  w.string(r.result);
  w.plain_key("source");
  w.string(r.source);
  if (r.before_digest) {
    w.plain_key("before_digest");
    w.string(*r.before_digest);
  }
  if (r.after_digest) {
    w.plain_key("after_digest");
    w.string(*r.after_digest);
  }
  w.plain_key("prev_hash");
  w.string(r.prev_hash);
  w.plain_key("record_hash");
  w.string(blank_hash ? std::string_view() : std::string_view(r.record_hash));
  w.end_object();
}

// The denylist of credential assignments, compiled once for the process.
const redaction::Regex& denylist() {
  static const redaction::Regex regex = redaction::Regex::compile_or_die(
      R"re((?i)\b(?P<key>access_token|refresh_token|id_token|code_verifier|request_body|file_content|authorization|cookie|prompt|content|body|state|code|token|secret|password)\s*[:=]\s*(?:\"[^\"]*\"|'[^']*'|[^\s,;]+))re",
      "security audit denylist regex");
  return regex;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool has_non_finite(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float:
      return !std::isfinite(v.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& item : v) {
        if (has_non_finite(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

std::string_view audit_genesis_hash() { return kAuditGenesisHash; }

std::string sha256_hex(std::string_view bytes) { return core::sha256_hex(bytes); }

void append_audit_record_line(std::string& out, const AuditRecord& record) { write_line(out, record, false); }

std::string serialize_audit_record(const AuditRecord& record) {
  std::string out;
  out.reserve(512);
  write_line(out, record, false);
  return out;
}

std::string audit_record_hash(const AuditRecord& record) {
  std::string out;
  out.reserve(512);
  write_line(out, record, true);
  return core::sha256_hex(out);
}

void append_hashed_audit_record_line(std::string& out, AuditRecord& record) {
  const std::size_t start = out.size();
  write_line(out, record, true);
  record.record_hash = core::sha256_hex(std::string_view(out).substr(start));
  // The hashed form ends in `"record_hash":""}`: put the hash between the quotes.
  constexpr std::string_view kTail = "\"}";
  out.resize(out.size() - kTail.size());
  out.append(record.record_hash);
  out.append(kTail);
}

AuditResult<void> verify_audit_chain(std::span<const AuditRecord> records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    const AuditRecord& r = records[i];
    if (audit_record_hash(r) != r.record_hash) {
      return audit_failure(
          SecurityAuditError::broken(fmt::format("record {} (event {}) does not match its recorded hash", i, r.event_id)));
    }
    if (i >= 1 && r.prev_hash != records[i - 1].record_hash) {
      return audit_failure(SecurityAuditError::broken(
          fmt::format("record {} (event {}) prev_hash does not link to record {}", i, r.event_id, i - 1)));
    }
  }
  return {};
}

std::string apply_audit_denylist(std::string_view text) {
  // The regex engine works on valid UTF-8.
  std::string subject = core::utf8_lossy(text);
  // Every denylisted assignment holds a ":" or "=". A short text without
  // either (most field values) cannot match, and is far too short to reach
  // the engine's match limit.
  constexpr std::size_t kShortText = 4096;
  if (subject.size() <= kShortText && subject.find_first_of(":=") == std::string::npos) return subject;
  std::string masked;
  masked.reserve(subject.size());
  const redaction::Regex& regex = denylist();
  std::size_t pos = 0;
  std::size_t copied = 0;
  redaction::RegexMatch m;
  while (pos <= subject.size()) {
    auto found = regex.find(subject, pos, m);
    if (found == redaction::RegexFind::kError) return std::string(redaction::kLimitExceededText);
    if (found == redaction::RegexFind::kNoMatch) break;
    masked.append(subject, copied, m.begin[0] - copied);
    masked.append(m.group(subject, 1));
    masked.append("=[redacted]");
    copied = m.end[0];
    // The value part is never empty, so every match moves forward.
    pos = m.end[0] > m.begin[0] ? m.end[0] : m.end[0] + 1;
  }
  masked.append(subject, copied, std::string::npos);
  return masked;
}

std::string redact_audit_text(std::string_view text) {
  return redaction::redact_owned_text(apply_audit_denylist(text), redaction::PathPolicy::None, true).text;
}

AuditResult<std::string> validate_audit_field(std::string_view value, std::string_view name, std::size_t limit) {
  std::string_view trimmed = core::trim(value);
  if (trimmed.empty() || trimmed.size() > limit || core::contains_control(trimmed)) {
    return audit_failure(SecurityAuditError::invalid(fmt::format("invalid {}", name)));
  }
  return redact_audit_text(trimmed);
}

AuditResult<AuditActor> validate_audit_actor(const AuditActor& actor) {
  AuditActor out;
  auto sub = validate_audit_field(actor.sub, "actor subject", kRequestIdLimit);
  if (!sub) return audit_failure(std::move(sub.error()));
  auto email = validate_audit_field(actor.email, "actor email", kFieldLimit);
  if (!email) return audit_failure(std::move(email.error()));
  auto provider = validate_audit_field(actor.provider, "actor provider", kRequestIdLimit);
  if (!provider) return audit_failure(std::move(provider.error()));
  out.sub = std::move(*sub);
  out.email = std::move(*email);
  out.provider = std::move(*provider);
  return out;
}

std::optional<std::string> normalize_audit_digest(const std::optional<std::string>& digest) {
  if (!digest) return std::nullopt;
  const std::string& d = *digest;
  if (d.size() != 71 || !d.starts_with("sha256:")) return std::nullopt;
  for (std::size_t i = 7; i < d.size(); ++i) {
    if (!is_hex_digit(d[i])) return std::nullopt;
  }
  return d;
}

std::string canonical_json(const nlohmann::json& value) {
  // Free JSON values keep their members in a std::map, which orders keys by
  // unsigned byte comparison: exactly the canonical order, at every depth.
  return json::dump(value);
}

AuditResult<std::string> audit_metadata_digest(const nlohmann::json& value) {
  if (has_non_finite(value)) {
    return audit_failure(
        SecurityAuditError::invalid("audit metadata serialization failed: a non-finite number has no JSON form"));
  }
  return "sha256:" + core::sha256_hex(canonical_json(value));
}

AuditResult<void> parse_audit_lines_into(std::string_view text, std::vector<AuditRecord>& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (core::trim(line).empty()) continue;
    auto record = json::from_text<AuditRecord>(line);
    if (!record) return audit_failure(SecurityAuditError::invalid("invalid JSONL: " + record.error().text()));
    out.push_back(std::move(*record));
  }
  return {};
}

AuditResult<std::vector<AuditRecord>> parse_audit_lines(std::string_view text) {
  std::vector<AuditRecord> out;
  if (auto r = parse_audit_lines_into(text, out); !r) return audit_failure(std::move(r.error()));
  return out;
}

AuditResult<std::optional<AuditGenerationBytes>> read_audit_generation_bytes(const std::filesystem::path& path,
                                                                             std::uint64_t bound) {
  auto st = io::stat_path(path);
  if (!st) return audit_failure(std::move(st.error()));
  if (!*st) return std::nullopt;
  // Reading a FIFO or a device could block or never end; only regular files
  // are ledger generations.
  if (!S_ISREG((*st)->st_mode)) return audit_failure(SecurityAuditError::io(path.string() + " is not a regular file"));
  if (static_cast<std::uint64_t>((*st)->st_size) > bound) {
    return audit_failure(SecurityAuditError::invalid("audit generation exceeds configured bound"));
  }
  // The file may grow after it was measured; the bound holds for what is read.
  auto read = io::read_file(path, static_cast<std::size_t>(bound));
  if (!read) {
    if (read.error().is_not_found()) return std::nullopt;
    return audit_failure(std::move(read.error()));
  }
  if (read->too_long) return audit_failure(SecurityAuditError::invalid("audit generation exceeds configured bound"));
  if (!core::is_valid_utf8(read->bytes)) {
    return audit_failure(SecurityAuditError::io("stream did not contain valid UTF-8"));
  }
  return AuditGenerationBytes{static_cast<std::uint64_t>((*st)->st_size), std::move(read->bytes)};
}

AuditResult<void> read_audit_generation(const std::filesystem::path& path, std::uint64_t bound,
                                        std::vector<AuditRecord>& records) {
  auto read = read_audit_generation_bytes(path, bound);
  if (!read) return audit_failure(std::move(read.error()));
  if (!*read) return {};
  return parse_audit_lines_into((*read)->bytes, records);
}

}  // namespace ombrel::audit
