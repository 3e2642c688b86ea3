#include "chat/texts/agent_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "tovrin/native_text.hpp"

namespace ombrel::chat {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

template <class T>
json::Value number_or_null(const std::optional<T>& n) {
  return n ? json::Value(*n) : json::Value();
}

// The length of a trailing incomplete but so far well-formed multi-byte
// sequence (1 to 3 bytes), else 0.
std::size_t incomplete_utf8_tail(std::string_view bytes) {
  std::size_t limit = std::min<std::size_t>(3, bytes.size());
  for (std::size_t back = 1; back <= limit; ++back) {
    auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (lead >= 0x80 && lead < 0xC0) continue;  // continuation byte: look further back
    std::size_t need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4                                   ? 4
                                                                                        : 0;
    if (need == 0 || back >= need) return 0;
    if (back >= 2) {
      auto second = static_cast<unsigned char>(bytes[bytes.size() - back + 1]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
      if (second < lo || second > hi) return 0;
    }
    return back;
  }
  return 0;
}

std::string lower_ascii(std::string_view text) { return core::ascii_lower(text); }

}  // namespace

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string strip_ansi_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size()) {
        char c = text[j];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~') break;
        ++j;
      }
      i = j;  // the final character (or the end) is skipped with the loop's step
    }
  }
  return out;
}

bool is_native_session_id(std::string_view text) {
  std::string_view id = core::trim(text);
  auto first = id.find('_');
  if (first == std::string_view::npos) return false;
  auto second = id.find('_', first + 1);
  if (second == std::string_view::npos || id.find('_', second + 1) != std::string_view::npos) return false;
  std::string_view date = id.substr(0, first);
  std::string_view time = id.substr(first + 1, second - first - 1);
  std::string_view suffix = id.substr(second + 1);
  auto all = [](std::string_view s, auto pred) {
    for (char c : s)
      if (!pred(c)) return false;
    return true;
  };
  return date.size() == 8 && all(date, is_ascii_digit) && time.size() == 6 && all(time, is_ascii_digit) &&
         suffix.size() >= 6 && suffix.size() <= 32 && all(suffix, is_hex_digit);
}

LogFollower start_log_follower(std::filesystem::path path) {
  LogFollower follower{std::move(path), {}, 0};
  struct stat st {};
  if (::stat(follower.path.c_str(), &st) == 0 && st.st_size > 0) follower.offset = static_cast<std::uint64_t>(st.st_size);
  return follower;
}

std::optional<LogFollower> start_reasoning_tail(const std::optional<std::filesystem::path>& event_file) {
  if (!event_file) return std::nullopt;
  return start_log_follower(*event_file);
}

std::vector<std::string> read_new_log_lines(LogFollower& follower, core::FileSystem& files) {
  std::vector<std::string> lines;
  auto fd = core::open_regular_file(follower.path, O_RDONLY);
  if (!fd) return lines;
  struct stat st {};
  std::uint64_t length = 0;
  if (files.fstat(fd->get(), &st) == 0 && st.st_size > 0) length = static_cast<std::uint64_t>(st.st_size);
  if (length < follower.offset) {
    follower.offset = 0;
    follower.pending.clear();
  }
  if (::lseek(fd->get(), static_cast<off_t>(follower.offset), SEEK_SET) < 0) return lines;
  auto read = core::read_capped(fd->get(), kLogReadChunkBytes, 0);
  if (!read) return lines;
  std::string_view bytes = read->bytes;
  if (bytes.size() > kLogReadChunkBytes) bytes = bytes.substr(0, kLogReadChunkBytes);
  std::size_t held = incomplete_utf8_tail(bytes);
  std::string_view taken = bytes.substr(0, bytes.size() - held);
  follower.offset += taken.size();
  follower.pending += core::utf8_lossy(taken);

  auto last = follower.pending.rfind('\n');
  if (last == std::string::npos) return lines;
  std::string_view complete(follower.pending.data(), last);
  std::size_t start = 0;
  while (true) {
    auto end = complete.find('\n', start);
    std::string_view line = complete.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  follower.pending.erase(0, last + 1);
  return lines;
}

std::optional<std::string> log_field_value(std::string_view line, std::string_view key) {
  std::string needle = std::string(key) + "=";
  auto at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + needle.size());
  std::size_t begin = 0;
  while (begin < rest.size() && std::isspace(static_cast<unsigned char>(rest[begin]))) ++begin;
  std::size_t end = begin;
  while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
  std::string_view word = rest.substr(begin, end - begin);
  while (!word.empty() && (word.front() == ';' || word.front() == ',')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == ';' || word.back() == ',')) word.remove_suffix(1);
  if (word.empty()) return std::nullopt;
  return std::string(word);
}

namespace {

std::optional<std::uint64_t> number_field(std::string_view line, std::string_view key) {
  auto text = log_field_value(line, key);
  if (!text) return std::nullopt;
  return parse_unsigned_decimal(*text);
}

// The text after the first marker, up to its next occurrence.
std::optional<std::string_view> between_markers(std::string_view line, std::string_view marker) {
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + marker.size());
  auto next = rest.find(marker);
  if (next != std::string_view::npos) rest = rest.substr(0, next);
  return rest;
}

std::string tool_name_of(std::string_view line, std::string_view session_id) {
  std::string marker = fmt::format(" - [{}] ", session_id);
  auto at = line.find(marker);
  std::string_view part = at == std::string_view::npos ? std::string_view() : core::trim(line.substr(at + marker.size()));
  // The second whitespace-separated word.
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
    std::size_t start = i;
    while (i < part.size() && !std::isspace(static_cast<unsigned char>(part[i]))) ++i;
    if (start == i) return "tool";
    if (word == 1) return std::string(part.substr(start, i - start));
  }
  return "tool";
}

const char* token_bucket(std::uint64_t tokens) {
  if (tokens <= 31999) return "low";
  if (tokens <= 95999) return "medium";
  if (tokens <= 127999) return "high";
  return "critical";
}

}  // namespace

std::optional<std::uint64_t> api_call_number(std::string_view line) {
  auto at = line.find("API call #");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + 10);
  rest = rest.substr(0, rest.find(':'));
  return parse_unsigned_decimal(core::trim(rest));
}

std::optional<std::uint64_t> latency_ms(std::string_view line) {
  std::string_view rest;
  if (auto at = line.find("latency="); at != std::string_view::npos) {
    rest = line.substr(at + 8);
  } else if (auto paren = line.find('('); paren != std::string_view::npos) {
    rest = line.substr(paren + 1);
  } else {
    return std::nullopt;
  }
  rest = core::trim(rest.substr(0, rest.find('s')));
  if (rest.empty()) return std::nullopt;
  std::string text(rest);
  char* end = nullptr;
  errno = 0;
  double seconds = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  double ms = std::round(seconds * 1000.0);
  if (std::isnan(ms) || ms < 0) return 0;
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::vector<json::Value> parse_agent_log_line(std::string_view line, std::string_view session_id) {
  std::vector<json::Value> facts;
  if (session_id.empty() || !contains(line, fmt::format("[{}]", session_id))) return facts;
  auto provider = text_or_null(log_field_value(line, "provider"));
  auto model = text_or_null(log_field_value(line, "model"));

  if (contains(line, "agent.turn_context: conversation turn:")) {
    facts.push_back({{"kind", "model_request_start"},
                     {"message", "provider/model request started"},
                     {"provider", provider},
                     {"model", model},
                     {"history_message_count", number_or_null(number_field(line, "history"))}});
    return facts;
  }
  if (contains(line, "API call #") && contains(line, " in=") && contains(line, " out=") && contains(line, " latency=")) {
    auto n = api_call_number(line);
    if (!n) return facts;
    auto in = number_field(line, "in");
    json::Value bucket = in ? json::Value(token_bucket(*in)) : json::Value();
    facts.push_back({{"kind", "context_count"},
                     {"message", fmt::format("context count: {} input tokens ({})", in.value_or(0),
                                             in ? token_bucket(*in) : "unknown")},
                     {"request_number", *n},
                     {"token_count", number_or_null(in)},
                     {"bucket", bucket},
                     {"approximate", false}});
    facts.push_back({{"kind", "model_request_complete"},
                     {"message", fmt::format("provider/model request #{} completed", *n)},
                     {"request_number", *n},
                     {"provider", provider},
                     {"model", model},
                     {"input_tokens", number_or_null(in)},
                     {"output_tokens", number_or_null(number_field(line, "out"))},
                     {"total_tokens", number_or_null(number_field(line, "total"))},
                     {"duration_ms", number_or_null(latency_ms(line))}});
    return facts;
  }
  if (contains(line, "API call failed")) {
    std::optional<std::string> attempt;
    if (auto part = between_markers(line, "(attempt ")) attempt = std::string(part->substr(0, part->find(')')));
    json::Value status;
    if (auto part = between_markers(line, "summary=HTTP ")) {
      auto code = parse_unsigned_decimal(part->substr(0, part->find(':')));
      if (code && *code <= 0xFFFF) status = *code;
    }
    std::string message = "provider/model request failed";
    if (attempt) message += fmt::format(" (attempt {})", *attempt);
    facts.push_back({{"kind", "model_request_error"},
                     {"message", message},
                     {"attempt", text_or_null(attempt)},
                     {"provider", provider},
                     {"model", model},
                     {"error_type", text_or_null(log_field_value(line, "error_type"))},
                     {"http_status", status}});
    return facts;
  }
  if (contains(line, "Retrying API call")) {
    facts.push_back({{"kind", "retry"},
                     {"message", "retrying provider/model request"},
                     {"attempt", text_or_null(log_field_value(line, "attempt"))},
                     {"provider", provider},
                     {"model", model},
                     {"policy", text_or_null(log_field_value(line, "policy"))}});
    return facts;
  }
  if (contains(line, "tool_executor:") && (contains(line, " completed (") || contains(line, " returned error ("))) {
    bool failed = contains(line, " returned error (");
    std::string name = tool_name_of(line, session_id);
    facts.push_back({{"kind", failed ? "tool_error" : "tool_complete"},
                     {"message", fmt::format("tool {} {}", name, failed ? "failed" : "completed")},
                     {"tool_name", name},
                     {"duration_ms", number_or_null(latency_ms(line))}});
    return facts;
  }
  if (contains(lower_ascii(line), "fallback")) {
    facts.push_back({{"kind", "fallback"},
                     {"message", "provider/model fallback selected"},
                     {"provider", provider},
                     {"model", model}});
  }
  return facts;
}

std::optional<json::Value> parse_reasoning_event(std::string_view line, std::string_view run_id) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& value = *parsed;
  auto is_string_equal = [&](const char* key, std::string_view expected) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  if (!is_string_equal("protocol", kReasoningProtocol) || !is_string_equal("run_id", run_id) ||
      !is_string_equal("kind", "reasoning"))
    return std::nullopt;
  auto delta = value.find("delta");
  if (delta == value.end() || !delta->is_string()) return std::nullopt;
  return reasoning_delta_detail(delta->get_ref<const std::string&>(), kPluginReasoningSource);
}

std::optional<json::Value> reasoning_delta_detail(std::string_view text, std::string_view source) {
  std::string stripped = strip_ansi_sequences(text);
  std::string kept;
  kept.reserve(stripped.size());
  for (std::size_t i = 0; i < stripped.size();) {
    auto step = core::utf8_decode_at(stripped, i);
    char32_t c = step.scalar;
    if (c == U'\t') {
      kept.push_back(' ');
    } else if (!step.valid) {
      // Kept as raw bytes, two invalid ones around a dropped character
      // would join into a valid one, such as a C1 control.
      core::utf8_append(kept, c);
    } else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
      kept.append(stripped, i, step.length);
    }
    i += step.length;
  }
  std::string_view trimmed = core::trim(kept);
  if (trimmed.empty()) return std::nullopt;
  std::string lowered = lower_ascii(trimmed);
  for (std::string_view marker : {"encrypted_content", "reasoning_details", "reasoning_content", "reasoning_items",
                                  "codex_reasoning_items", "provider_only", "raw_reasoning"}) {
    if (contains(lowered, marker)) return std::nullopt;
  }
  return json::Value{{"kind", "reasoning_delta"},
                     {"message", tovrin::redact_preview(trimmed, 1200)},
                     {"schema_version", 1},
                     {"source", std::string(source)}};
}

std::vector<std::string> recorded_tool_names(const json::Value& tool_calls) {
  std::vector<std::string> names;
  if (!tool_calls.is_array()) return names;
  for (const auto& element : tool_calls) {
    if (!element.is_object()) continue;
    const json::Value* name = nullptr;
    if (auto fn = element.find("function"); fn != element.end() && fn->is_object() && fn->contains("name")) {
      name = &(*fn)["name"];
    } else if (auto own = element.find("name"); own != element.end()) {
      name = &*own;
    }
    if (!name || !name->is_string()) continue;
    std::string_view trimmed = core::trim(name->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    names.push_back(tovrin::redact_preview(trimmed, 120));
  }
  return names;
}

}  // namespace ombrel::chat
