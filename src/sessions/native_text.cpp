#include "sessions/native_text.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "redaction/registry.hpp"

namespace ombrel::sessions {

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

// ASCII-case-insensitive search for a lower-case key, without a lowered copy.
std::size_t find_key(std::string_view text, std::string_view key, std::size_t from) {
  auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), key.begin(), key.end(),
                        [](char a, char b) { return core::ascii_lower(a) == b; });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

std::string redact_key_pass(std::string_view text, std::string_view key) {
  std::size_t first = find_key(text, key, 0);
  if (first == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    std::size_t at = pos == 0 ? first : find_key(text, key, pos);
    if (at == std::string_view::npos) break;
    std::size_t j = at + key.size();
    out.append(text, pos, j - pos);
    std::size_t space_start = j;
    while (j < n && is_pair_space(text[j])) ++j;
    if (j >= n || (text[j] != ':' && text[j] != '=')) {
      out.append(text, space_start, j - space_start);
      pos = j;
      continue;
    }
    ++j;
    while (j < n && is_pair_space(text[j])) ++j;
    out.append(text, space_start, j - space_start);
    if (j >= n) {
      out += kMarker;
      pos = n;
      break;
    }
    const char c = text[j];
    if (c == '"' || c == '\'') {
      out += c;
      std::size_t close = text.find(c, j + 1);
      out += kMarker;
      if (close == std::string_view::npos) {
        pos = n;
        break;
      }
      out += c;
      pos = close + 1;
      continue;
    }
    if (text.substr(j).starts_with(kMarker)) {
      out += kMarker;
      pos = j + kMarker.size();
      continue;
    }
    std::size_t end = plain_value_end(text, j);
    if (key == "authorization" && core::ascii_iequals(text.substr(j, end - j), "bearer")) {
      std::size_t k = end;
      while (k < n && is_pair_space(text[k])) ++k;
      end = k < n ? plain_value_end(text, k) : k;
    }
    out += kMarker;
    pos = end;
  }
  if (pos < n) out.append(text, pos, std::string_view::npos);
  return out;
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

void append_payload_token(std::string& out, std::string_view token) {
  std::string_view core_text = token;
  while (!core_text.empty() && is_payload_wrapper(core_text.front())) core_text.remove_prefix(1);
  while (!core_text.empty() && is_payload_wrapper(core_text.back())) core_text.remove_suffix(1);
  std::string_view marker;
  if (core_text.size() >= 240) {
    bool all = true;
    for (char c : core_text) {
      if (!is_payload_char(c)) {
        all = false;
        break;
      }
    }
    if (all) marker = kLargePayloadMarker;
  }
  if (marker.empty() && core_text.starts_with("data:") && core_text.size() >= 120 &&
      core_text.find(";base64,") != std::string_view::npos) {
    marker = kBase64PayloadMarker;
  }
  if (marker.empty()) {
    out += token;
    return;
  }
  out += replace_all(token, core_text, marker);
}

std::string redact_payloads(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t piece_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    bool space = false;
    if (byte < 0x80) {
      space = byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
    } else {
      auto step = core::utf8_decode_at(text, i);
      length = step.length;
      space = step.valid && core::is_white_space(step.scalar);
    }
    i += length;
    if (space) {
      std::string_view word = text.substr(piece_start, i - length - piece_start);
      append_payload_token(out, word);
      out.append(text, i - length, length);
      piece_start = i;
    }
  }
  append_payload_token(out, text.substr(piece_start));
  return out;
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
  std::string out;
  append_payload_token(out, token);
  return out;
}

std::string redact_secrets_in_text(std::string_view text) {
  std::string current = core::utf8_lossy(text);
  // A shield character the input already held would come out as a delimiter
  // that no key pass saw; turning it into one first keeps the result stable.
  if (current.find("\xEE\x80") != std::string::npos) {
    current = replace_all(replace_all(current, kColonShield, ":"), kEqualsShield, "=");
  }
  for (std::string_view key : kSecretKeys) current = redact_key_pass(current, key);
  current = redact_payloads(current);
  // Shield the assignments redacted so far, run the registry, restore.
  return redaction::redact_text_keeping_redacted_assignments(current);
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

}  // namespace ombrel::sessions
