#include "tovrin/native_text.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "redaction/registry.hpp"

namespace ombrel::tovrin {

namespace {

constexpr std::string_view kMarker = "[REDACTED]";
constexpr std::string_view kColonShield = "\xEE\x80\x80";   // U+E000
constexpr std::string_view kEqualsShield = "\xEE\x80\x81";  // U+E001

constexpr std::array<std::string_view, 9> kSecretKeys = {"authorization", "api_key", "apikey",
                                                          "access_token",  "auth_token", "camera_proxy_token",
                                                          "token",         "secret",  "password"};

bool is_pair_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool ends_plain_value(char c) { return is_pair_space(c) || c == ',' || c == ']' || c == '}'; }

// The end of a plain value starting at `start` (which it always includes).
std::size_t plain_value_end(std::string_view text, std::size_t start) {
  std::size_t end = start + 1;
  while (end < text.size() && !ends_plain_value(text[end])) ++end;
  return end;
}

// No key has a proper prefix that is also its suffix, so one occurrence of a
// key never hides another: an occurrence that no delimiter follows changes
// nothing, and a pass need only visit the ":" and "=" of the text.
constexpr bool overlaps_itself(std::string_view key) {
  for (std::size_t n = 1; n < key.size(); ++n) {
    if (key.substr(0, n) == key.substr(key.size() - n)) return true;
  }
  return false;
}
static_assert(std::none_of(kSecretKeys.begin(), kSecretKeys.end(), overlaps_itself));

// Whether `key` (lower-case) stands at `at` of `text`, in any ASCII case.
bool is_key_at(std::string_view text, std::size_t at, std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (core::ascii_lower(text[at + i]) != key[i]) return false;
  }
  return true;
}

std::vector<std::size_t> find_delimiters(std::string_view text) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':' || text[i] == '=') out.push_back(i);
  }
  return out;
}

// A value span [begin, end) that becomes the marker.
struct ValueEdit {
  std::size_t begin;
  std::size_t end;
};

// The values one key's pass replaces, left to right. A key counts where only
// pair spacing separates it from the delimiter in `delimiters` that follows.
std::vector<ValueEdit> key_pass_edits(std::string_view text, std::string_view key,
                                      const std::vector<std::size_t>& delimiters) {
  std::vector<ValueEdit> edits;
  const std::size_t n = text.size();
  std::size_t pos = 0;  // where the pass goes on looking for the key
  for (std::size_t d : delimiters) {
    std::size_t key_end = d;
    while (key_end > 0 && is_pair_space(text[key_end - 1])) --key_end;
    if (key_end < key.size() || key_end - key.size() < pos || !is_key_at(text, key_end - key.size(), key)) continue;
    std::size_t j = d + 1;
    while (j < n && is_pair_space(text[j])) ++j;
    if (j >= n) {
      edits.push_back({n, n});
      break;
    }
    const char c = text[j];
    if (c == '"' || c == '\'') {
      std::size_t close = text.find(c, j + 1);
      if (close == std::string_view::npos) {
        edits.push_back({j + 1, n});
        break;
      }
      edits.push_back({j + 1, close});
      pos = close + 1;
      continue;
    }
    if (text.substr(j).starts_with(kMarker)) {
      pos = j + kMarker.size();
      continue;
    }
    std::size_t end = plain_value_end(text, j);
    if (key == "authorization" && core::ascii_iequals(text.substr(j, end - j), "bearer")) {
      std::size_t k = end;
      while (k < n && is_pair_space(text[k])) ++k;
      end = k < n ? plain_value_end(text, k) : k;
    }
    edits.push_back({j, end});
    pos = end;
  }
  return edits;
}

// Writes `text` with the edits applied into `out`, and moves the delimiter
// positions to their places in `out` (the marker holds none; delimiters in
// a replaced value are gone).
void apply_value_edits(std::string_view text, const std::vector<ValueEdit>& edits, std::string& out,
                       std::vector<std::size_t>& delimiters) {
  out.clear();
  out.reserve(text.size() + edits.size() * kMarker.size());
  std::size_t copied = 0;
  for (const ValueEdit& e : edits) {
    out.append(text, copied, e.begin - copied);
    out += kMarker;
    copied = e.end;
  }
  out.append(text, copied, std::string_view::npos);

  std::size_t kept = 0;
  std::size_t next = 0;
  std::ptrdiff_t shift = 0;
  for (std::size_t d : delimiters) {
    while (next < edits.size() && edits[next].end <= d) {
      shift += static_cast<std::ptrdiff_t>(kMarker.size()) -
               static_cast<std::ptrdiff_t>(edits[next].end - edits[next].begin);
      ++next;
    }
    if (next < edits.size() && edits[next].begin <= d) continue;
    delimiters[kept++] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(d) + shift);
  }
  delimiters.resize(kept);
}

// Stage 1: the passes run one after another, each on the text the one
// before left; a pass that replaces nothing copies nothing.
std::string redact_key_value_pairs(std::string text) {
  std::vector<std::size_t> delimiters = find_delimiters(text);
  std::string spare;
  for (std::string_view key : kSecretKeys) {
    if (delimiters.empty()) break;
    const std::vector<ValueEdit> edits = key_pass_edits(text, key, delimiters);
    if (edits.empty()) continue;
    apply_value_edits(text, edits, spare, delimiters);
    text.swap(spare);
  }
  return text;
}

bool is_payload_wrapper(char c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case '.':
    case ':': case ';': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool is_payload_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '_' || c == '-';
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(what, pos);
    if (at == std::string_view::npos) break;
    out.append(text, pos, at - pos);
    out += with;
    pos = at + what.size();
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

// The marker for a token, and where in it the payload the marker replaces
// lies (the token without its wrapping punctuation).
struct PayloadSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view marker;
};

constexpr std::size_t kMinBase64Payload = 120;
constexpr std::size_t kMinLargePayload = 240;

std::optional<PayloadSpan> payload_in_token(std::string_view token) {
  if (token.size() < kMinBase64Payload) return std::nullopt;
  std::size_t begin = 0;
  std::size_t end = token.size();
  while (begin < end && is_payload_wrapper(token[begin])) ++begin;
  while (end > begin && is_payload_wrapper(token[end - 1])) --end;
  const std::string_view core_text = token.substr(begin, end - begin);
  if (core_text.size() >= kMinLargePayload && std::all_of(core_text.begin(), core_text.end(), is_payload_char)) {
    return PayloadSpan{begin, end, kLargePayloadMarker};
  }
  if (core_text.starts_with("data:") && core_text.size() >= kMinBase64Payload &&
      core_text.find(";base64,") != std::string_view::npos) {
    return PayloadSpan{begin, end, kBase64PayloadMarker};
  }
  return std::nullopt;
}

// Stage 2, in place: every marker is shorter than the payload it replaces,
// so the text only ever moves towards its start, and only where a payload
// was found.
void redact_payloads(std::string& text) {
  static_assert(kLargePayloadMarker.size() < kMinBase64Payload && kBase64PayloadMarker.size() < kMinBase64Payload);
  const std::size_t n = text.size();
  std::size_t written = 0;  // end of the finished output
  std::size_t kept = 0;     // start of the input not yet moved there
  auto take_word = [&](std::size_t begin, std::size_t end) {
    if (end - begin < kMinBase64Payload) return;
    auto span = payload_in_token(std::string_view(text).substr(begin, end - begin));
    if (!span) return;
    const std::size_t payload = begin + span->begin;
    if (written != kept) std::memmove(text.data() + written, text.data() + kept, payload - kept);
    written += payload - kept;
    std::memcpy(text.data() + written, span->marker.data(), span->marker.size());
    written += span->marker.size();
    kept = begin + span->end;
  };
  std::size_t word_start = 0;
  std::size_t i = 0;
  while (i < n) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) {
        take_word(word_start, i - 1);
        word_start = i;
      }
      continue;
    }
    auto step = core::utf8_decode_at(text, i);
    i += step.length;
    if (step.valid && core::is_white_space(step.scalar)) {
      take_word(word_start, i - step.length);
      word_start = i;
    }
  }
  take_word(word_start, n);
  if (kept == 0) return;
  std::memmove(text.data() + written, text.data() + kept, n - kept);
  text.resize(written + (n - kept));
}

// Characters, not bytes: the first `limit` scalar values.
std::string cut_chars(std::string_view text, std::size_t limit) { return std::string(core::truncate_scalars(text, limit)); }

std::string_view strip_bels_then_space(std::string_view t) {
  while (!t.empty() && t.front() == '\a') t.remove_prefix(1);
  return core::trim_start(t);
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Position and length of the next Unicode white space at or after `from`.
std::pair<std::size_t, std::size_t> find_white_space(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size();) {
    auto step = core::utf8_decode_at(s, i);
    if (step.valid && core::is_white_space(step.scalar)) return {i, step.length};
    i += step.length;
  }
  return {std::string_view::npos, 0};
}

std::optional<std::string_view> first_word(std::string_view s) {
  s = core::trim_start(s);
  if (s.empty()) return std::nullopt;
  auto [at, len] = find_white_space(s, 0);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

bool is_indented(std::string_view r) { return r.starts_with("    ") || r.starts_with("\t"); }
std::string_view unindent(std::string_view r) { return r.starts_with('\t') ? r.substr(1) : r.substr(4); }

std::string tool_name_of(std::string_view t) {
  if (std::size_t mcp = t.find("mcp_"); mcp != std::string_view::npos) {
    std::size_t end = mcp;
    while (end < t.size()) {
      auto step = core::utf8_decode_at(t, end);
      if ((step.valid && core::is_white_space(step.scalar)) || t[end] == '(' || t[end] == ')') break;
      end += step.length;
    }
    return std::string(t.substr(mcp, end - mcp));
  }
  if (std::size_t paren = t.find('('); paren != std::string_view::npos) {
    std::string_view before = t.substr(0, paren);
    std::size_t start = 0;
    for (std::size_t i = 0; i < before.size();) {
      auto step = core::utf8_decode_at(before, i);
      i += step.length;
      if ((step.valid && core::is_white_space(step.scalar)) || before[i - step.length] == '>') start = i;
    }
    return std::string(core::trim(before.substr(start)));
  }
  if (starts_with_any(t, {"tool:", "Tool:", "Using tool:", "Calling tool:"})) {
    auto colon = t.find(':');
    return std::string(first_word(core::trim(t.substr(colon + 1))).value_or("unknown"));
  }
  return std::string(first_word(t).value_or("unknown"));
}

nlohmann::json tool_arguments_of(std::string_view t) {
  nlohmann::json args = nlohmann::json::object();
  std::size_t open = t.find('(');
  if (open == std::string_view::npos) return args;
  std::size_t close = t.find(')', open + 1);
  if (close == std::string_view::npos) return args;
  std::string_view inner = t.substr(open + 1, close - open - 1);
  std::size_t pos = 0;
  while (pos <= inner.size()) {
    std::size_t comma = inner.find(',', pos);
    std::string_view part = inner.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (std::size_t eq = part.find('='); eq != std::string_view::npos) {
      std::string_view key = core::trim(part.substr(0, eq));
      std::string_view value = core::trim(part.substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      args[std::string(key)] = std::string(value);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return args;
}

bool announces_tool_call(std::string_view t, std::string_view r) {
  if (t.starts_with("> ") && t.find('(') != std::string_view::npos &&
      contains_any(t, {"mcp_", "search", "read_", "write_", "execute_", "list_", "terminal", "patch"})) {
    return true;
  }
  if (starts_with_any(t, {"tool:", "Tool:", "Using tool:", "Calling tool:"})) return true;
  return contains_any(r, {"\U0001F6E0", "\U0001F527", "\u26A1"});
}

bool is_console_decoration(std::string_view t, std::string_view r) {
  if (contains_any(r, {"\u2695", "\u2500\u2500\u2500\u2500", "preparing", "mcp_memory", "memory +user"})) return true;
  if (starts_with_any(r, {"\u256D", "\u2570", "\u250A", "\u2502", "\u251C", "\u2514", "\u250C"})) return true;
  if (core::ascii_lower(t) == "available tools" || t.starts_with("Available Tools:")) return true;
  if (starts_with_any(t, {"Tools:", "Model:", "Provider:", "Source:", "Working Directory:", "Tovrin",
                          "\u21BB Resumed session", "[tool]", "[tool:"})) {
    return true;
  }
  return r.find("0.0s") != std::string_view::npos && r.find("Tool:") == std::string_view::npos;
}

bool continues_tool_output(std::string_view t) {
  if (starts_with_any(t, {"\"", "]", "}"})) return true;
  if (t == "+" || t == "-" || t == "|") return true;
  if (starts_with_any(t, {"},", "],", "+", "-", "|"})) return true;
  if (t.find("\":") != std::string_view::npos) return true;
  return is_line_numbered_output(t);
}

std::string join_trimmed(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return std::string(core::trim(out));
}

}  // namespace

std::string redact_large_payload_token(std::string_view token) {
  auto span = payload_in_token(token);
  if (!span) return std::string(token);
  std::string out(token.substr(0, span->begin));
  out += span->marker;
  out += token.substr(span->end);
  return out;
}

std::string redact_secrets_in_text(std::string_view text) {
  std::string current = core::utf8_lossy(text);
  // A shield character the input already held would come out as a delimiter
  // that no key pass saw; turning it into one first keeps the result stable.
  if (current.find("\xEE\x80") != std::string::npos) {
    current = replace_all(replace_all(current, kColonShield, ":"), kEqualsShield, "=");
  }
  current = redact_key_value_pairs(std::move(current));
  redact_payloads(current);
  // Shield the assignments redacted so far, run the registry, restore.
  return redaction::redact_owned_text_keeping_redacted_assignments(std::move(current));
}

std::string redact_preview(std::string_view text, std::size_t limit) {
  std::string redacted = redact_secrets_in_text(text);
  if (core::count_scalars(redacted) <= limit) return redacted;
  std::string out = cut_chars(redacted, limit);
  out += kPreviewTruncationSuffix;
  return out;
}

bool is_line_numbered_output(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i > 0 && i < line.size() && line[i] == '|';
}

bool looks_like_tool_output(std::string_view line) {
  const std::string lower = core::ascii_lower(line);
  if (lower.empty()) return false;
  if (starts_with_any(lower, {"[search_files]", "[read_file]", "[terminal]", "[patch]"})) return true;
  if (lower.front() == '{' || lower.front() == '[') {
    return contains_any(lower, {"\"total_count\"", "\"files\"", "\"matches\"", "\"content\"", "\"file_size\"",
                                "\"total_lines\"", "\"diff\"", "\"success\"", "\"exit_code\"", "tool_use",
                                "tool_result"});
  }
  if (starts_with_any(lower, {"diff --git ", "--- a/", "+++ b/", "@@ "})) return true;
  return is_line_numbered_output(lower);
}

SanitizedAgentOutput sanitize_agent_output(std::string_view output) {
  SanitizedAgentOutput result;
  std::vector<std::string_view> kept;
  std::vector<std::string_view> removed;
  bool in_query = false;
  bool in_answer = false;
  bool in_tool_output = false;

  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t nl = output.find('\n', pos);
    std::string_view r = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? output.size() : nl + 1;
    if (nl != std::string_view::npos && r.ends_with('\r')) r.remove_suffix(1);
    const std::string_view t = core::trim(r);

    if (t.empty()) {
      if (!in_tool_output && !(in_query && !in_answer)) kept.push_back(std::string_view());
      else removed.push_back(r);
      continue;
    }
    if (t.starts_with("Query:")) {
      removed.push_back(r);
      in_query = true;
      in_answer = false;
      in_tool_output = false;
      continue;
    }
    std::string_view s = strip_bels_then_space(t);
    if (s.empty() ||
        starts_with_any(s, {"Resume this session with:", "tovrin --resume", "Duration:", "Messages:"})) {
      removed.push_back(r);
      continue;
    }
    if (t.starts_with("session_id:") || t.starts_with("Session:")) {
      std::string_view rest = t.substr(t.starts_with("session_id:") ? 11 : 8);
      result.session_id = std::string(core::trim(rest));
      removed.push_back(r);
      continue;
    }
    if (in_query && !in_answer) {
      if (is_indented(r)) {
        kept.push_back(unindent(r));
        in_answer = true;
        in_tool_output = false;
      } else {
        removed.push_back(r);
      }
      continue;
    }
    if (in_query && in_answer && is_indented(r)) {
      kept.push_back(unindent(r));
      continue;
    }
    if (is_console_decoration(t, r)) continue;
    if (announces_tool_call(t, r)) {
      removed.push_back(r);
      records::ToolCall call;
      call.id = core::uuid_v4();
      call.name = tool_name_of(t);
      call.arguments = tool_arguments_of(t);
      result.tool_calls.push_back(std::move(call));
      in_tool_output = true;
      continue;
    }
    if (t.size() >= 7 && (t.starts_with("Result:") || t.starts_with("Output:"))) {
      std::string_view value = core::trim(t.substr(t.find(':') + 1));
      if (!value.empty() && !result.tool_calls.empty()) result.tool_calls.back().result = std::string(value);
      removed.push_back(r);
      in_tool_output = true;
      continue;
    }
    if (looks_like_tool_output(t) || (in_tool_output && continues_tool_output(t))) {
      removed.push_back(r);
      if (!result.tool_calls.empty() && !result.tool_calls.back().result && t.size() <= 1000) {
        result.tool_calls.back().result = std::string(t);
      }
      continue;
    }
    kept.push_back(r);
    in_tool_output = false;
  }

  result.text = join_trimmed(kept);
  result.removed_text = join_trimmed(removed);
  return result;
}

}  // namespace ombrel::tovrin
