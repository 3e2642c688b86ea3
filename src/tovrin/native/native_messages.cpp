#include "tovrin/native/native_messages.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/native/native_state_db.hpp"
#include "tovrin/native_text.hpp"

namespace ombrel::tovrin {

using records::Message;
using records::MessageRole;

namespace {

constexpr std::int64_t kMinEpochSeconds = -62135596800;   // 0001-01-01
constexpr std::int64_t kMaxEpochSeconds = 253402300799;   // 9999-12-31T23:59:59

const NativeDoc* find_member(const NativeDoc& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

const std::string* find_string(const NativeDoc& doc, std::string_view key) {
  const NativeDoc* v = find_member(doc, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool is_blank(std::string_view s) { return core::trim(s).empty(); }

// In whole seconds and their nanoseconds: a nanosecond time point ends in
// 2262, and a native timestamp may lie beyond it.
core::DateTime plus_millis(const core::DateTime& t, std::size_t ms) {
  const std::int64_t nanos = std::int64_t{t.nanos} + static_cast<std::int64_t>(ms % 1000) * 1'000'000;
  core::DateTime out;
  out.seconds = t.seconds + std::chrono::seconds(static_cast<std::int64_t>(ms / 1000) + nanos / 1'000'000'000);
  out.nanos = static_cast<std::uint32_t>(nanos % 1'000'000'000);
  return out;
}

std::optional<core::DateTime> from_seconds(std::int64_t seconds) {
  if (seconds < kMinEpochSeconds || seconds > kMaxEpochSeconds) return std::nullopt;
  core::DateTime out;
  out.seconds = std::chrono::sys_seconds(std::chrono::seconds(seconds));
  return out;
}

// Digits only, at least `min` and at most `max` of them.
std::optional<int> read_digits(std::string_view s, std::size_t& pos, std::size_t min, std::size_t max) {
  std::size_t start = pos;
  int value = 0;
  while (pos < s.size() && pos - start < max && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    ++pos;
  }
  if (pos - start < min) return std::nullopt;
  return value;
}

bool expect_char(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

std::optional<std::string> provider_for(const NativeDoc& element, const NativeDoc& transcript) {
  if (const std::string* own = find_string(element, "provider")) {
    auto trimmed = core::trim(*own);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const NativeDoc* fallback = find_member(transcript, "provider");
  if (!fallback) fallback = find_member(transcript, "billing_provider");
  if (fallback && fallback->is_string()) {
    auto trimmed = core::trim(fallback->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const NativeDoc* base = find_member(transcript, "billing_base_url");
  if (!base) base = find_member(transcript, "base_url");
  if (base && base->is_string()) return provider_from_base_url(base->get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::string> model_for(const NativeDoc& element, const NativeDoc& transcript) {
  for (const NativeDoc* doc : {&element, &transcript}) {
    if (const std::string* model = find_string(*doc, "model")) {
      auto trimmed = core::trim(*model);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

void add_part(std::vector<std::string>& parts, std::string_view text) {
  auto trimmed = core::trim(text);
  if (trimmed.empty()) return;
  for (const auto& p : parts) {
    if (p == trimmed) return;
  }
  parts.emplace_back(trimmed);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<std::string> reasoning_of(const NativeDoc& element) {
  std::vector<std::string> parts;
  for (std::string_view key : {"reasoning", "reasoning_content", "thinking", "analysis"}) {
    if (const NativeDoc* v = find_member(element, key)) {
      if (auto text = content_text(*v)) add_part(parts, *text);
    }
  }
  if (parts.empty()) {
    for (std::string_view key : {"reasoning_details", "codex_reasoning_items", "reasoning_items", "summary"}) {
      const NativeDoc* v = find_member(element, key);
      if (!v || v->is_null()) continue;
      std::optional<std::string> text = v->is_string() ? reasoning_text_from_json(v->get_ref<const std::string&>())
                                                       : reasoning_text_from_json(json::dump(*v));
      if (text) add_part(parts, *text);
    }
  }
  if (parts.empty()) return std::nullopt;
  return join(parts, "\n\n");
}

std::optional<std::string> summary_of(const NativeDoc& element) {
  const NativeDoc* v = find_member(element, "reasoning_summary");
  if (!v) return std::nullopt;
  auto text = content_text(*v);
  if (!text) return std::nullopt;
  std::string summary = redact_preview(sanitize_native_text(core::trim(*text)), kReasoningSummaryPreviewChars);
  if (is_blank(summary)) return std::nullopt;
  return summary;
}

bool has_tool_output_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (looks_like_tool_output(core::trim(line))) return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

bool is_known_role_text(std::string_view role) {
  std::string lower = core::ascii_lower(role);
  return lower == "assistant" || lower == "system" || lower == "user" || lower == "tool";
}

bool is_valid_part(const NativeDoc& part) {
  if (part.is_string()) return true;
  if (!part.is_object()) return false;
  if (const NativeDoc* text = find_member(part, "text")) return is_valid_content_shape(*text);
  if (const NativeDoc* content = find_member(part, "content")) return is_valid_content_shape(*content);
  return false;
}

}  // namespace

std::string_view role_name(MessageRole role) {
  switch (role) {
    case MessageRole::user: return "user";
    case MessageRole::assistant: return "assistant";
    case MessageRole::system: return "system";
    case MessageRole::tool: return "tool";
  }
  return "assistant";
}

MessageRole native_role(const NativeDoc& message) {
  const std::string* role = find_string(message, "role");
  if (!role) return MessageRole::assistant;
  std::string lower = core::ascii_lower(*role);
  if (lower == "user") return MessageRole::user;
  if (lower == "system") return MessageRole::system;
  if (lower == "tool") return MessageRole::tool;
  return MessageRole::assistant;
}

std::string render_tool_calls(const NativeDoc& value) {
  try {
    return json::dump(value, json::Layout::pretty);
  } catch (const std::exception&) {
    return std::string(kToolCallsFallbackText);
  }
}

std::optional<core::DateTime> eastern_local_to_utc(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  auto y = read_digits(s, pos, 4, 4);
  if (!y || !expect_char(s, pos, '-')) return std::nullopt;
  auto mo = read_digits(s, pos, 1, 2);
  if (!mo || !expect_char(s, pos, '-')) return std::nullopt;
  auto d = read_digits(s, pos, 1, 2);
  if (!d || !expect_char(s, pos, 'T')) return std::nullopt;
  auto h = read_digits(s, pos, 1, 2);
  if (!h || !expect_char(s, pos, ':')) return std::nullopt;
  auto mi = read_digits(s, pos, 1, 2);
  if (!mi || !expect_char(s, pos, ':')) return std::nullopt;
  auto sec = read_digits(s, pos, 1, 2);
  if (!sec) return std::nullopt;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::uint64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start || pos - start > 9) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;

  const sys_days date{ymd};
  const seconds time_of_day = hours{*h} + minutes{*mi} + seconds{*sec};
  // Local wall-clock time counted as if it were UTC, compared with the
  // changeover instants in the same local terms.
  const sys_seconds local = date + time_of_day;
  const sys_seconds dst_start = sys_days{year{*y} / March / Sunday[2]} + hours{2};
  const sys_seconds dst_end = sys_days{year{*y} / November / Sunday[1]} + hours{2};
  if (local >= dst_start && local < dst_start + hours{1}) return std::nullopt;  // skipped hour
  const bool daylight = local >= dst_start && local < dst_end;
  const sys_seconds utc = local + (daylight ? hours{4} : hours{5});
  auto whole = utc.time_since_epoch().count();
  if (whole < kMinEpochSeconds || whole > kMaxEpochSeconds) return std::nullopt;
  core::DateTime out;
  out.seconds = utc;
  out.nanos = nanos;
  return out;
}

std::optional<core::DateTime> parse_native_timestamp(const NativeDoc* value) {
  if (!value) return std::nullopt;
  return parse_native_timestamp(*value);
}

std::optional<core::DateTime> parse_native_timestamp(const NativeDoc& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      auto s = static_cast<std::int64_t>(n);
      return from_seconds(s > 10'000'000'000 ? s / 1000 : s);
    }
    return epoch_number_to_datetime(static_cast<double>(n));
  }
  if (value.is_number_integer()) {
    auto s = value.get<std::int64_t>();
    return from_seconds(s > 10'000'000'000 ? s / 1000 : s);
  }
  if (value.is_number_float()) return epoch_number_to_datetime(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (auto t = core::parse_rfc3339(text)) {
    if (t->seconds.time_since_epoch().count() < kMinEpochSeconds ||
        t->seconds.time_since_epoch().count() > kMaxEpochSeconds) {
      return std::nullopt;
    }
    return *t;
  }
  return eastern_local_to_utc(text);
}

std::optional<core::DateTime> native_message_timestamp(const NativeDoc& message) {
  if (!message.is_object()) return std::nullopt;
  for (std::string_view key : {"created_at", "timestamp", "time"}) {
    if (auto t = parse_native_timestamp(find_member(message, key))) return t;
  }
  return std::nullopt;
}

std::optional<core::DateTime> latest_message_time(const NativeDoc& transcript) {
  const NativeDoc* messages = find_member(transcript, "messages");
  if (!messages || !messages->is_array()) return std::nullopt;
  std::optional<core::DateTime> latest;
  for (const NativeDoc& m : *messages) {
    auto t = native_message_timestamp(m);
    if (t && (!latest || *t > *latest)) latest = t;
  }
  return latest;
}

std::optional<std::string> reasoning_text_from_json(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto doc = json::parse_ordered(text);
  if (!doc) return std::nullopt;
  std::vector<std::string> parts;
  auto take = [&](const NativeDoc& v) {
    if (!v.is_object()) return;
    for (std::string_view key : {"thinking", "text", "content", "summary"}) {
      if (const std::string* s = find_string(v, key)) add_part(parts, *s);
    }
  };
  if (doc->is_array()) {
    for (const NativeDoc& v : *doc) take(v);
  } else {
    take(*doc);
  }
  if (parts.empty()) return std::nullopt;
  return join(parts, "\n\n");
}

std::string sanitize_native_text(std::string_view text) {
  const std::string redacted = redact_secrets_in_text(text);
  std::string out;
  std::string_view rest = redacted;
  bool first = true;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    if (line.find("data:image/") != std::string_view::npos) out += "[redacted inline image data]";
    else out += core::truncate_scalars(line, 1000);
  }
  std::string_view cut = core::truncate_scalars(out, 20000);
  if (cut.size() == out.size()) return out;
  std::string result(cut);
  result += "\n[truncated]";
  return result;
}

std::optional<std::string> response_item_text(const NativeDoc& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::vector<std::string> parts;
    for (const NativeDoc& v : value) {
      if (auto t = response_item_text(v); t && !is_blank(*t)) parts.push_back(std::move(*t));
    }
    if (parts.empty()) return std::nullopt;
    return join(parts, "\n");
  }
  if (!value.is_object()) return std::nullopt;
  std::string kind;
  if (const std::string* role = find_string(value, "role")) kind = core::ascii_lower(*role);
  else if (const std::string* type = find_string(value, "type")) kind = core::ascii_lower(*type);
  if (kind.find("tool") != std::string::npos || kind.find("reasoning") != std::string::npos) return std::nullopt;
  if (const NativeDoc* message = find_member(value, "message")) {
    if (auto t = response_item_text(*message)) return t;
  }
  if (const NativeDoc* content = find_member(value, "content")) return response_item_text(*content);
  return std::nullopt;
}

bool is_valid_content_shape(const NativeDoc& value) {
  if (value.is_string()) return true;
  if (value.is_object()) {
    if (const NativeDoc* text = find_member(value, "text")) return is_valid_content_shape(*text);
    if (const NativeDoc* content = find_member(value, "content")) return is_valid_content_shape(*content);
    return false;
  }
  if (value.is_array()) {
    for (const NativeDoc& part : value) {
      if (!is_valid_part(part)) return false;
    }
    return true;
  }
  return false;
}

Message build_reasoning_message(const Message& base, const std::optional<std::string>& reasoning,
                                const std::optional<std::string>& summary) {
  Message m;
  m.id = base.id + ":reasoning";
  m.session_id = base.session_id;
  m.role = MessageRole::assistant;
  m.provider = base.provider;
  m.model = base.model;
  m.created_at = base.created_at;
  if (summary) m.execution_details = std::string(kReasoningSummaryPrefix) + *summary;
  m.reasoning = reasoning;
  return m;
}

std::vector<Message> convert_native_messages(const NativeDoc& transcript, std::string_view session_id,
                                             const core::DateTime& fallback_time) {
  std::vector<Message> out;
  const NativeDoc* messages = find_member(transcript, "messages");
  if (!messages || !messages->is_array()) return out;
  const std::optional<core::DateTime> base_time = parse_native_timestamp(find_member(transcript, "session_start"));
  std::vector<std::string> pending;
  // Tool output joins the newest assistant message; messages are only ever
  // appended, so its place is remembered rather than searched for.
  std::optional<std::size_t> last_assistant;

  std::size_t index = 0;
  for (const NativeDoc& element : *messages) {
    const std::size_t i = index++;
    const MessageRole role = native_role(element);

    std::string text;
    const NativeDoc* tool_calls = find_member(element, "tool_calls");
    std::optional<std::string> from_content;
    if (const NativeDoc* content = find_member(element, "content")) from_content = content_text(*content);
    if (from_content) text = std::move(*from_content);
    else if (const std::string* t = find_string(element, "text")) text = *t;
    else if (tool_calls) text = render_tool_calls(*tool_calls);

    std::optional<std::string> reasoning;
    std::optional<std::string> summary;
    if (role == MessageRole::assistant) {
      reasoning = reasoning_of(element);
      summary = summary_of(element);
    }
    std::optional<std::string> tool_text;
    if (tool_calls) tool_text = render_tool_calls(*tool_calls);

    const bool tool_like = tool_text || role == MessageRole::system || role == MessageRole::tool ||
                           has_tool_output_line(text);

    Message message;
    if (auto own = native_message_timestamp(element)) message.created_at = *own;
    else if (base_time) message.created_at = plus_millis(*base_time, i);
    else message.created_at = plus_millis(fallback_time, i);

    const std::string* id = find_string(element, "id");
    auto trimmed_id = id ? core::trim(*id) : std::string_view();
    message.id = trimmed_id.empty() ? fmt::format("{}:{}", session_id, i) : std::string(trimmed_id);
    message.session_id = std::string(session_id);
    message.role = role;
    message.provider = provider_for(element, transcript);
    message.model = model_for(element, transcript);

    const bool has_reasoning = reasoning || summary;
    if (role != MessageRole::user && tool_like) {
      if (tool_text) pending.push_back(*tool_text);
      if (!is_blank(text)) pending.push_back(text);
      if (has_reasoning) {
        out.push_back(build_reasoning_message(message, reasoning, summary));
        last_assistant = out.size() - 1;
      }
      if (!last_assistant) continue;
      // Appended in place: a long tool run after one answer would otherwise
      // copy the growing details once per tool message.
      std::optional<std::string>& details = out[*last_assistant].execution_details;
      std::string joined = join(pending, "\n");
      const bool had_details = details && !is_blank(*details);
      if (had_details && !is_blank(joined)) {
        *details += '\n';
        *details += joined;
      } else if (!had_details) {
        if (is_blank(joined)) details.reset();
        else details = std::move(joined);
      }
      pending.clear();
    } else if (!is_blank(text)) {
      message.content = std::move(text);
      if (role == MessageRole::assistant) {
        std::vector<std::string> collected = pending;
        if (summary) collected.push_back(std::string(kReasoningSummaryPrefix) + *summary);
        if (!collected.empty()) {
          message.execution_details = join(collected, "\n\n");
          pending.clear();
        }
        message.reasoning = reasoning;
      }
      out.push_back(std::move(message));
      if (role == MessageRole::assistant) last_assistant = out.size() - 1;
    } else if (has_reasoning) {
      out.push_back(build_reasoning_message(message, reasoning, summary));
      last_assistant = out.size() - 1;
    }
  }
  return out;
}

NativeTranscriptStats native_transcript_stats(const NativeDoc& transcript, std::string_view session_id,
                                              const core::DateTime& fallback_time) {
  const NativeDoc* messages = find_member(transcript, "messages");
  if (!messages || !messages->is_array()) return {};
  for (const NativeDoc& element : *messages) {
    if (!element.is_object()) return {};
    const std::string* role = find_string(element, "role");
    if (!role || role->empty() || !is_known_role_text(*role)) return {};
    if (const NativeDoc* content = find_member(element, "content"); content && !is_valid_content_shape(*content)) {
      return {};
    }
    if (const NativeDoc* t = find_member(element, "text"); t && !t->is_string()) return {};
  }
  std::uint64_t count = 0;
  for (const auto& m : convert_native_messages(transcript, session_id, fallback_time)) {
    if ((m.role == MessageRole::user || m.role == MessageRole::assistant) && !is_blank(m.content)) ++count;
  }
  return {true, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 4294967295u))};
}

}  // namespace ombrel::tovrin
