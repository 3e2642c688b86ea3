#include "tovrin/agents/persona.hpp"

#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "store/paths.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace ombrel::tovrin {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kRedactedBlock = "[REDACTED PRIVATE KEY BLOCK]";
bool is_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_key_char(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; }
bool is_token_char(char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_'; }

// ASCII letters lower-cased, digits kept, every other character (a whole
// UTF-8 sequence counts as one) one "_".
std::string normalise_key(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (is_alnum(c)) {
      out.push_back(core::ascii_lower(c));
      ++i;
    } else {
      out.push_back('_');
      i += std::max<std::size_t>(1, core::utf8_decode_at(text, i).length);
    }
  }
  return out;
}

constexpr std::string_view kSecretNames[] = {
    "token",       "apikey",        "bearer",        "secret",         "_token",         "api_key",      "id_token",
    "password",    "auth_token",    "credential",    "secret_key",     "credentials",    "private_key",  "access_token",
    "authorization", "client_secret", "refresh_token", "session_cookie", "webhook_secret",
};
constexpr std::string_view kSecretSuffixes[] = {
    "_token", "_secret", "_api_key", "_apikey", "_credential", "_credentials", "_password",
};

bool names_secret(std::string_view candidate) {
  for (auto n : kSecretNames) {
    if (candidate == n) return true;
  }
  for (auto s : kSecretSuffixes) {
    if (candidate.ends_with(s)) return true;
  }
  return false;
}

std::size_t skip_ws(std::string_view line, std::size_t pos) {
  while (pos < line.size() && is_ws(line[pos])) ++pos;
  return pos;
}

// From just after an opening quote at `open`, the position of the matching
// unescaped quote, or npos.
std::size_t closing_quote(std::string_view line, std::size_t open) {
  char q = line[open];
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
      continue;
    }
    if (line[i] == q) return i;
  }
  return std::string_view::npos;
}

bool inside_any(const Span& s, const std::vector<Span>& spans) {
  return std::any_of(spans.begin(), spans.end(), [&](const Span& o) { return o.start <= s.start && s.end <= o.end; });
}

std::string lower_ascii(std::string_view text) { return core::ascii_lower(text); }

bool all_of(std::string_view text, bool (*pred)(char)) { return std::all_of(text.begin(), text.end(), pred); }

// Vendor token shapes: the prefixes are the vendors' published formats.
bool looks_like_vendor_token(std::string_view token) {
  const std::string lower = lower_ascii(token);
  const std::size_t n = token.size();
  // A model provider's API key.
  if (lower.starts_with("sk-") && n >= 12) return true;
  // A payment provider's live secret and restricted keys.
  if ((lower.starts_with("sk_live_") || lower.starts_with("rk_live_")) && n >= 16) return true;
  // A code host's personal access, OAuth, user-to-server and server-to-server tokens.
  for (auto p : {"ghp_", "gho_", "ghu_", "ghs_"}) {
    if (lower.starts_with(p) && n >= 12) return true;
  }
  // Its fine-grained personal access token.
  if (lower.starts_with("github_pat_") && n >= 20) return true;
  // A chat workspace's bot, user, app and refresh tokens.
  for (auto p : {"xoxb-", "xoxp-", "xapp-", "xoxe-"}) {
    if (lower.starts_with(p) && n >= 16) return true;
  }
  // A cloud provider's long-term and temporary access key identifiers,
  // compared as written.
  if (n == 20 && (token.starts_with("AKIA") || token.starts_with("ASIA")) &&
      all_of(token, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); })) {
    return true;
  }
  return looks_like_jwt(token);
}

std::vector<Span> url_password_spans(std::string_view line) {
  std::vector<Span> out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = line.find("://", from);
    if (at == std::string_view::npos) break;
    std::size_t begin = at + 3;
    std::size_t end = begin;
    while (end < line.size() && !is_ws(line[end]) && line[end] != '/' && line[end] != '?' && line[end] != '#') ++end;
    std::string_view authority = line.substr(begin, end - begin);
    if (auto atsign = authority.find('@'); atsign != std::string_view::npos) {
      std::string_view user = authority.substr(0, atsign);
      if (auto colon = user.find(':'); colon != std::string_view::npos && colon + 1 < atsign) {
        out.push_back({begin + colon + 1, begin + atsign});
      }
    }
    from = end;
  }
  return out;
}

// Whether `line` with ASCII letters upper-cased contains `needle` (given in
// upper case), without building the upper-cased copy.
bool contains_ascii_upper(std::string_view line, std::string_view needle) {
  if (needle.size() > line.size()) return false;
  const std::size_t last = line.size() - needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    std::size_t j = 0;
    while (j < needle.size() && core::ascii_lower(line[i + j]) == core::ascii_lower(needle[j])) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

std::string replace_spans(std::string_view line, std::vector<Span> spans) {
  // Equal starts keep their collection order.
  std::vector<std::pair<Span, std::size_t>> order;
  order.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) order.emplace_back(spans[i], i);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first.start != b.first.start ? a.first.start < b.first.start : a.second < b.second;
  });
  for (std::size_t i = 0; i < spans.size(); ++i) spans[i] = order[i].first;
  std::vector<Span> merged;
  for (const auto& s : spans) {
    if (s.start >= s.end) continue;
    if (!merged.empty() && s.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  if (merged.empty()) return std::string(line);
  std::string out;
  std::size_t pos = 0;
  for (const auto& s : merged) {
    out.append(line.substr(pos, s.start - pos));
    out.append(kRedacted);
    pos = s.end;
  }
  out.append(line.substr(pos));
  return out;
}

}  // namespace

std::optional<Span> secret_value_span(std::string_view line, std::size_t position) {
  if (position >= line.size()) return std::nullopt;
  char c = line[position];
  if (c == '"' || c == '\'') {
    std::size_t close = closing_quote(line, position);
    std::size_t end = close == std::string_view::npos ? line.size() : close;
    if (end <= position + 1) return std::nullopt;
    return Span{position + 1, end};
  }
  std::size_t end = position;
  auto stop = [](char ch) {
    return is_ws(ch) || ch == '"' || ch == '&' || ch == '\'' || ch == ')' || ch == ',' || ch == ';' || ch == '<' ||
           ch == '>' || ch == ']' || ch == '}';
  };
  while (end < line.size() && !stop(line[end])) ++end;
  std::string_view value = line.substr(position, end - position);
  const bool dotted = std::count(value.begin(), value.end(), '.') >= 2;
  while (end > position) {
    char last = line[end - 1];
    if (last == '?' || last == '!' || (!dotted && last == '.')) {
      --end;
    } else {
      break;
    }
  }
  if (end == position) return std::nullopt;
  return Span{position, end};
}

std::optional<Span> authorization_value_span(std::string_view line, std::size_t position, bool exact_key) {
  std::size_t pos = position;
  while (pos < line.size() && !is_ws(line[pos])) ++pos;
  if (pos >= line.size()) return std::nullopt;
  pos = skip_ws(line, pos);
  if (pos >= line.size()) return std::nullopt;
  const std::size_t c = pos;
  if (exact_key) return Span{c, line.size()};

  std::optional<std::size_t> last_end;
  while (true) {
    pos = skip_ws(line, pos);
    if (pos < line.size() && line[pos] == ',') pos = skip_ws(line, pos + 1);
    std::size_t name_start = pos;
    while (pos < line.size() && (is_alnum(line[pos]) || line[pos] == '_' || line[pos] == '-')) ++pos;
    if (pos == name_start) break;
    pos = skip_ws(line, pos);
    if (pos >= line.size() || line[pos] != '=') break;
    pos = skip_ws(line, pos + 1);
    if (pos >= line.size()) break;
    if (line[pos] == '"' || line[pos] == '\'') {
      std::size_t close = closing_quote(line, pos);
      pos = close == std::string_view::npos ? line.size() : close + 1;
    } else {
      while (pos < line.size() && !is_ws(line[pos]) && line[pos] != ',') ++pos;
    }
    last_end = pos;
  }
  if (last_end) return Span{c, *last_end};
  return secret_value_span(line, c);
}

std::vector<Span> find_secret_assignments(std::string_view line) {
  std::vector<Span> out;
  for (std::size_t sep = 0; sep < line.size(); ++sep) {
    if (line[sep] != ':' && line[sep] != '=') continue;

    // Up to four key words, read backwards from the separator.
    std::array<std::string_view, 4> backwards;
    std::size_t count = 0;
    std::size_t j = sep;
    while (j > 0 && is_ws(line[j - 1])) --j;
    while (count < 4) {
      std::size_t k = j;
      while (k > 0 && is_key_char(line[k - 1])) --k;
      if (k == j) break;
      backwards[count++] = line.substr(k, j - k);
      if (count == 4 || k == 0 || !is_ws(line[k - 1])) break;
      j = k;
      while (j > 0 && is_ws(line[j - 1])) --j;
    }
    if (count == 0) continue;

    // Candidates from the longest: all words in line order joined with "_",
    // then without the first, and so on.
    bool secret = false;
    std::string joined;
    for (std::size_t words = count; words > 0 && !secret; --words) {
      joined.clear();
      for (std::size_t w = words; w > 0; --w) {
        if (w < words) joined.push_back('_');
        joined.append(backwards[w - 1]);
      }
      secret = names_secret(normalise_key(joined));
    }
    if (!secret) continue;

    std::size_t value = skip_ws(line, sep + 1);
    if (value >= line.size()) continue;

    const std::string key = normalise_key(core::trim(line.substr(0, sep)));
    if (key == "authorization" || key.ends_with("_authorization")) {
      if (auto span = authorization_value_span(line, value, key == "authorization")) {
        out.push_back(*span);
        continue;
      }
    }
    for (std::string_view scheme : {"bearer", "basic", "token"}) {
      if (value + scheme.size() < line.size() && core::ascii_iequals(line.substr(value, scheme.size()), scheme) &&
          is_ws(line[value + scheme.size()])) {
        value = skip_ws(line, value + scheme.size());
        break;
      }
    }
    if (auto span = secret_value_span(line, value)) out.push_back(*span);
  }
  return out;
}

std::vector<Span> split_token_spans(std::string_view line) {
  std::vector<Span> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && !is_token_char(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && is_token_char(line[i])) ++i;
    if (i > start) out.push_back({start, i});
  }
  return out;
}

std::vector<Span> next_auth_scheme_token(std::string_view line, const std::vector<Span>& tokens,
                                         const std::vector<Span>& covered) {
  std::vector<Span> out;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    std::string_view first = line.substr(tokens[i].start, tokens[i].end - tokens[i].start);
    std::string_view second = line.substr(tokens[i + 1].start, tokens[i + 1].end - tokens[i + 1].start);
    bool credential = core::ascii_iequals(first, "bearer") ||
                      (core::ascii_iequals(first, "basic") && second.size() >= 8 &&
                       all_of(second, [](char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }));
    if (credential && !inside_any(tokens[i + 1], covered)) out.push_back(tokens[i + 1]);
  }
  return out;
}

bool looks_like_jwt(std::string_view token) {
  if (token.size() < 30) return false;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = token.find('.', start);
    std::string_view part = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !all_of(part, [](char c) { return is_alnum(c) || c == '-' || c == '_'; })) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

std::string mask_soul_line(std::string_view line) {
  std::vector<Span> spans = find_secret_assignments(line);
  for (const auto& s : url_password_spans(line)) spans.push_back(s);
  const std::vector<Span> tokens = split_token_spans(line);
  for (const auto& s : next_auth_scheme_token(line, tokens, spans)) spans.push_back(s);
  const std::vector<Span> covered = spans;
  for (const auto& t : tokens) {
    if (inside_any(t, covered)) continue;
    if (looks_like_vendor_token(line.substr(t.start, t.end - t.start))) spans.push_back(t);
  }
  return replace_spans(line, std::move(spans));
}

std::string mask_soul_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_block = false;
  bool first = true;
  std::string masked;
  auto emit = [&](std::string_view line) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(line);
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    const bool key_label = contains_ascii_upper(line, "PRIVATE KEY-----");
    if (in_block) {
      if (key_label && contains_ascii_upper(line, "-----END")) in_block = false;
      continue;
    }
    if (key_label && contains_ascii_upper(line, "-----BEGIN")) {
      emit(kRedactedBlock);
      in_block = true;
      continue;
    }
    masked = mask_soul_line(line);
    emit(masked);
  }
  if (text.ends_with('\n')) out.push_back('\n');
  return out;
}

std::optional<std::string> read_soul_md(std::string_view dir) {
  auto text = core::read_file(store::join_path(dir, "SOUL.md"), kSoulReadLimit);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<nlohmann::json> soul_md_metadata_member(const std::optional<std::string>& masked_soul) {
  if (!masked_soul) return std::nullopt;
  return nlohmann::json{{"content", *masked_soul}, {"filename", "SOUL.md"}};
}

std::optional<nlohmann::json> refresh_agent_metadata_member(std::optional<nlohmann::json> stored,
                                                            std::optional<nlohmann::json> soul_md) {
  nlohmann::json meta = (stored && stored->is_object()) ? std::move(*stored) : nlohmann::json::object();
  meta.erase("soul_md");
  if (soul_md) meta["soul_md"] = std::move(*soul_md);
  if (meta.empty()) return std::nullopt;
  return meta;
}

std::optional<nlohmann::json> refresh_agent_metadata_with(std::optional<nlohmann::json> stored,
                                                          const std::optional<std::string>& masked_soul) {
  return refresh_agent_metadata_member(std::move(stored), soul_md_metadata_member(masked_soul));
}

std::optional<nlohmann::json> refresh_agent_metadata(std::optional<nlohmann::json> stored,
                                                     std::string_view profile_dir) {
  std::optional<std::string> masked;
  if (auto soul = read_soul_md(profile_dir)) masked = mask_soul_text(*soul);
  return refresh_agent_metadata_with(std::move(stored), masked);
}

}  // namespace ombrel::tovrin
