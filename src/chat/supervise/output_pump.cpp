#include "chat/supervise/output_pump.hpp"

#include <array>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unistd.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "chat/texts/agent_log.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "tovrin/native_text.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first byte is compared before the rest, since most lines share it
// with none of the prefixes.
bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  if (text.empty()) return false;
  for (auto prefix : prefixes)
    if (prefix.front() == text.front() && text.starts_with(prefix)) return true;
  return false;
}

// `word` preceded by a space: searched by its first letter, which is far
// rarer in console text than the space.
bool contains_after_space(std::string_view text, std::string_view word) {
  for (auto at = text.find(word, 1); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (text[at - 1] == ' ') return true;
  }
  return false;
}

// One of the tool emoji, all four-byte sequences beginning with 0xF0.
bool contains_tool_emoji(std::string_view text) {
  static constexpr std::string_view kEmoji[] = {"\U0001F6E0", "\U0001F527", "\U0001F4BB", "\U0001F40D", "\U0001F50D"};
  for (auto at = text.find('\xF0'); at != std::string_view::npos; at = text.find('\xF0', at + 1)) {
    std::string_view rest = text.substr(at);
    for (auto emoji : kEmoji)
      if (rest.starts_with(emoji)) return true;
  }
  return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto part : parts)
    if (contains(text, part)) return true;
  return false;
}

// Words separated by Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    auto step = core::utf8_decode_at(text, i);
    bool space = step.valid && core::is_white_space(step.scalar);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += step.length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string_view first_word(std::string_view text) {
  auto words = split_words(text);
  return words.empty() ? std::string_view() : words.front();
}

constexpr std::array<std::string_view, 14> kWordEdgeMarks = {
    "(", ")", "-", ":", ">", "[", "]", "\u2022", "\u254e", "\U0001F40D", "\U0001F4BB", "\U0001F50D", "\U0001F527",
    "\U0001F6E0"};

std::string_view strip_word_edges(std::string_view word) {
  bool changed = true;
  while (changed && !word.empty()) {
    changed = false;
    for (auto mark : kWordEdgeMarks) {
      if (word.starts_with(mark)) {
        word.remove_prefix(mark.size());
        changed = true;
      }
      if (word.ends_with(mark)) {
        word.remove_suffix(mark.size());
        changed = true;
      }
    }
  }
  return word;
}

bool only_box_drawing(std::string_view line) {
  static constexpr std::array<char32_t, 25> kBox = {U'\u256D', U'\u256E', U'\u2570', U'\u256F', U'\u250C',
                                                    U'\u2510', U'\u2514', U'\u2518', U'\u251C', U'\u2524',
                                                    U'\u252C', U'\u2534', U'\u253C', U'\u2500', U'\u2501',
                                                    U'\u2550', U'\u2502', U'\u2503', U'\u2551', U'\u250A',
                                                    U'\u2506', U'\u2507', U'\u250B', U' ', U'-'};
  for (std::size_t i = 0; i < line.size();) {
    auto step = core::utf8_decode_at(line, i);
    if (!step.valid || std::find(kBox.begin(), kBox.end(), step.scalar) == kBox.end()) return false;
    i += step.length;
  }
  return true;
}

std::uint64_t elapsed_ms(core::Clock::MonoTime from, core::Clock::MonoTime now) {
  if (now < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

}  // namespace

namespace {

// The first LF or CR at or after `pos`, else text.size(). Both are looked
// for in one pass, several bytes at a time.
std::size_t first_line_end(std::string_view text, std::size_t pos) {
  const char* data = text.data();
  std::size_t i = pos;
#if defined(__SSE2__)
  const __m128i lf16 = _mm_set1_epi8('\n');
  const __m128i cr16 = _mm_set1_epi8('\r');
  for (; i + 16 <= text.size(); i += 16) {
    __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    auto found = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(sixteen, lf16), _mm_cmpeq_epi8(sixteen, cr16))));
    if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t eight;
      std::memcpy(&eight, data + i, 8);
      std::uint64_t lf = eight ^ (kOnes * '\n');
      std::uint64_t cr = eight ^ (kOnes * '\r');
      // The lowest flagged byte is the first zero byte of either.
      std::uint64_t found = (((lf - kOnes) & ~lf) | ((cr - kOnes) & ~cr)) & kHigh;
      if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found)) / 8;
    }
  }
  for (; i < text.size(); ++i) {
    if (data[i] == '\n' || data[i] == '\r') return i;
  }
  return text.size();
}

}  // namespace

const PendingTool& push_pending_tool(PendingToolStack& stack, std::string tool_name, core::Clock::MonoTime now) {
  stack.push_back(PendingTool{core::uuid_v4(), std::move(tool_name), now});
  return stack.back();
}

std::optional<PoppedTool> pop_pending_tool(PendingToolStack& stack, core::Clock::MonoTime now) {
  if (stack.empty()) return std::nullopt;
  PendingTool top = std::move(stack.back());
  stack.pop_back();
  return PoppedTool{std::move(top.tool_id), std::move(top.tool_name), elapsed_ms(top.started, now)};
}

bool OutputLineSplitter::next(std::string_view chunk, std::size_t& pos, std::string_view& line) {
  while (pos < chunk.size()) {
    std::size_t limit = std::min(chunk.size(), pos + (kMaxOutputLineBytes - line_.size()));
    std::size_t end = first_line_end(chunk.substr(0, limit), pos);
    bool line_end = end < limit;
    bool cut = !line_end && line_.size() + (end - pos) == kMaxOutputLineBytes;
    if (!line_end && !cut) {  // the chunk ended inside the line
      line_.append(chunk.data() + pos, end - pos);
      pos = end;
      return false;
    }
    std::size_t resume = line_end ? end + 1 : end;
    // The LF of a CRLF would only end an empty line, which vanishes.
    if (line_end && chunk[end] == '\r' && resume < chunk.size() && chunk[resume] == '\n') ++resume;
    if (line_.empty()) {
      // The whole line lies in this chunk: hand it out without a copy.
      line = chunk.substr(pos, end - pos);
      pos = resume;
      if (line.empty()) continue;
      return true;
    }
    line_.append(chunk.data() + pos, end - pos);
    pos = resume;
    delivered_.swap(line_);
    line_.clear();
    line = delivered_;
    return true;
  }
  return false;
}

bool OutputLineSplitter::finish(std::string_view& line) {
  if (line_.empty()) return false;
  delivered_.swap(line_);
  line_.clear();
  line = delivered_;
  return true;
}

void OutputLineSplitter::feed(std::string_view chunk, std::vector<std::string>& lines) {
  std::size_t pos = 0;
  std::string_view line;
  while (next(chunk, pos, line)) lines.emplace_back(line);
}

void OutputLineSplitter::finish(std::vector<std::string>& lines) {
  std::string_view line;
  if (finish(line)) lines.emplace_back(line);
}

BoundedOutputCapture::BoundedOutputCapture(std::size_t head_limit, std::size_t tail_limit)
    : head_limit_(head_limit), tail_limit_(tail_limit) {}

void BoundedOutputCapture::append(std::string_view bytes) {
  if (head_.size() < head_limit_) {
    std::size_t take = std::min(bytes.size(), head_limit_ - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (tail_.size() < tail_limit_) {
    std::size_t take = std::min(bytes.size(), tail_limit_ - tail_.size());
    // Room for the whole tail once it is needed, rather than copies as it
    // doubles; pages not yet written cost nothing.
    if (tail_.empty() && take > 0) tail_.reserve(tail_limit_);
    tail_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  // The tail is full: from here on it is a ring whose oldest byte is at
  // `tail_start_`, overwritten in place so that a flood costs one copy.
  dropped_ += bytes.size();
  if (tail_limit_ == 0) return;
  if (bytes.size() > tail_limit_) bytes.remove_prefix(bytes.size() - tail_limit_);
  while (!bytes.empty()) {
    std::size_t take = std::min(bytes.size(), tail_limit_ - tail_start_);
    std::memcpy(tail_.data() + tail_start_, bytes.data(), take);
    tail_start_ = (tail_start_ + take) % tail_limit_;
    bytes.remove_prefix(take);
  }
}

std::size_t append_within(std::string& text, std::string_view more, std::size_t limit) {
  const std::size_t room = text.size() < limit ? limit - text.size() : 0;
  if (more.size() <= room) {
    text.append(more);
    return 0;
  }
  std::size_t keep = room;
  while (keep > 0 && (static_cast<unsigned char>(more[keep]) & 0xC0) == 0x80) --keep;
  text.append(more.substr(0, keep));
  return more.size() - keep;
}

std::string BoundedOutputCapture::take(std::string_view label, const core::DiagOutput& diag) {
  std::string out = std::move(head_);
  if (dropped_ > 0) {
    out += fmt::format("[\u2026 {} bytes of output omitted by Ombrel \u2026]", dropped_);
    diag.line(fmt::format("[chat-run] output capture truncated stream={} dropped_bytes={}", label, dropped_));
  }
  std::string_view tail = tail_;
  out.reserve(out.size() + tail.size());
  out += tail.substr(tail_start_);
  out += tail.substr(0, tail_start_);
  head_.clear();
  tail_.clear();
  tail_start_ = 0;
  return out;
}

namespace {

bool has_escape(std::string_view text) { return text.find('\x1b') != std::string_view::npos; }

// The prepared form of a line, copied into `scratch` only when escape
// sequences or tabs make it differ from a trimmed view.
std::string_view prepared_view(std::string_view line, std::string& scratch) {
  if (!has_escape(line) && line.find('\t') == std::string_view::npos) return core::trim(line);
  scratch = strip_ansi_sequences(line);
  for (char& c : scratch)
    if (c == '\t') c = ' ';
  return core::trim(scratch);
}

}  // namespace

bool filter_reasoning_box(bool& in_box, std::string_view line) {
  std::string scratch;
  if (has_escape(line)) {
    scratch = strip_ansi_sequences(line);
    line = scratch;
  }
  std::string_view t = core::trim(line);
  if (!in_box) {
    if (t.size() > 2 && t.starts_with("\u250C") && contains(t, "Reasoning")) {
      in_box = true;
      return false;
    }
    return true;
  }
  if (t.size() > 2 && (t.starts_with("\u2514") || t.starts_with("\u2570"))) in_box = false;
  return false;
}

std::string prepare_output_line(std::string_view line) {
  std::string scratch;
  return std::string(prepared_view(line, scratch));
}

std::optional<std::string> session_id_from_output_line(std::string_view line) {
  std::string_view rest;
  if (line.starts_with("session_id:")) {
    rest = line.substr(11);
  } else if (line.starts_with("Session:")) {
    rest = line.substr(8);
  } else {
    return std::nullopt;
  }
  rest = core::trim(rest);
  if (!is_native_session_id(rest)) return std::nullopt;
  return std::string(rest);
}

bool is_banner_line(std::string_view line) {
  return starts_with_any(line, {"session_id:", "Session:", "Query:", "Model:", "Provider:", "Source:",
                                "Working Directory:", "Available Tools", "Tools:", "Tovrin",
                                "Resume this session with:", "tovrin --resume"}) ||
         contains(line, "data:image/") || only_box_drawing(line);
}

namespace {

// The sleep and retry tests on a line already lowered (ASCII letters only).
bool lowered_is_sleep_wait(std::string_view lower) {
  return lower == "sleep" || lower == "waiting" || starts_with_any(lower, {"sleep ", "sleeping ", "waiting "}) ||
         contains_any(lower, {"sleep loop", "sleep-loop"});
}

bool lowered_is_retry_fallback(std::string_view lower) {
  if (starts_with_any(lower, {"retrying in", "retrying "}) || contains_after_space(lower, "retry ") ||
      contains(lower, "api call failed"))
    return true;
  return contains(lower, "fall") &&
         (contains_after_space(lower, "fallback") || contains_any(lower, {"falling back", "fallback provider"}));
}

}  // namespace

bool is_sleep_wait_line(std::string_view line) { return lowered_is_sleep_wait(core::ascii_lower(line)); }

std::optional<std::string> tool_start_name(std::string_view line) {
  bool applies = starts_with_any(line, {"\u254E", ">", "Tool:", "Using tool:", "Calling tool:"}) ||
                 contains_tool_emoji(line);
  if (!applies) return std::nullopt;
  if (auto dollar = line.find('$'); dollar != std::string_view::npos) {
    std::string_view rest = line.substr(dollar + 1);
    rest = rest.substr(0, rest.find('$'));
    std::string_view word = first_word(rest);
    return word.empty() ? std::string("terminal") : std::string(word);
  }
  if (auto exec = line.find("exec "); exec != std::string_view::npos) {
    std::string_view word = first_word(line.substr(exec + 5));
    return word.empty() ? std::string("exec") : std::string(word);
  }
  if (auto at = core::ascii_lower(line).find("tool:"); at != std::string::npos) {
    std::string_view rest = core::trim(line.substr(at + 5));
    std::size_t end = 0;
    while (end < rest.size()) {
      auto step = core::utf8_decode_at(rest, end);
      if ((step.valid && core::is_white_space(step.scalar)) || rest[end] == '(' || rest[end] == ':') break;
      end += step.length;
    }
    return std::string(rest.substr(0, end));
  }
  for (auto word : split_words(line)) {
    std::string_view stripped = strip_word_edges(word);
    if (contains(stripped, "_") || starts_with_any(stripped, {"read", "write", "search", "terminal", "browser",
                                                              "skill", "session", "kanban", "exec"})) {
      return std::string(stripped);
    }
  }
  return std::string("tool");
}

bool is_tool_complete_line(std::string_view line) {
  return starts_with_any(line, {"Result:", "Output:", "\u2713"}) || contains_after_space(line, "completed") ||
         contains_after_space(line, "tool result");
}

bool is_retry_fallback_line(std::string_view line) { return lowered_is_retry_fallback(core::ascii_lower(line)); }

bool is_status_line(std::string_view line) {
  return starts_with_any(line, {"\u254E", "\u21BB", "\u27F3", "\u26A0", "\u2713", "API call failed", "Retrying in",
                                "Elapsed:"}) ||
         contains_any(line, {"compacting context", "Resumed session"});
}

namespace {

// The screen behind `line_may_match_any_test`. Every line test is either a
// prefix (the tests on the lowered line take both letter cases) or a
// substring of at least seven bytes; a line that begins with none of the
// prefixes and holds none of the substrings only marks activity.
struct TestedPrefix {
  std::string_view text;
  bool any_case;
};
constexpr TestedPrefix kTestedPrefixes[] = {
    {"session_id:", false}, {"Session:", false}, {"Query:", false}, {"Model:", false}, {"Provider:", false},
    {"Source:", false}, {"Working Directory:", false}, {"Available Tools", false}, {"Tools:", false},
    {"Tovrin", false}, {"Resume this session with:", false}, {"tovrin --resume", false},
    // "sleep" and "waiting" also stand for the lines equal to them and for
    // "sleep ", "sleeping " and "waiting ".
    {"sleep", true}, {"waiting", true}, {">", false}, {"Tool:", false}, {"Using tool:", false},
    {"Calling tool:", false}, {"Result:", false}, {"Output:", false}, {"retrying", true},
    {"API call failed", false}, {"Retrying in", false}, {"Elapsed:", false}};
static_assert(std::size(kTestedPrefixes) <= 32);

// Lowered; the case-sensitive ones among them only screen.
constexpr std::string_view kTestedSubstrings[] = {
    "data:image/", "sleep loop",   "sleep-loop", " tool result",    " completed",         " retry ",
    " fallback",   "falling back", "fallback",   "api call failed", "compacting context", "resumed session"};
constexpr std::size_t kShortestSubstring = 7;

// Setting 0x20 in every byte lowers the ASCII letters and leaves the other
// bytes of the substrings as they are, so a match in either letter case
// folds to the substring's window; other bytes folding onto them only let
// a line through to the full tests.
constexpr std::uint32_t fold4(std::uint32_t four) { return four | 0x20202020u; }
constexpr std::uint32_t hash4(std::uint32_t folded) { return (folded * 0x9E3779B1u) >> 16; }

std::uint32_t load4(const char* at) {
  std::uint32_t four;
  std::memcpy(&four, at, 4);
  return four;
}

struct LineScreen {
  std::array<std::uint32_t, 256> prefixes_by_first_byte{};
  // Every four-byte window at the first four offsets of every substring:
  // a match at any offset puts one of them on a multiple of four.
  std::array<std::uint64_t, 65536 / 64> windows{};

  LineScreen() {
    for (std::size_t i = 0; i < std::size(kTestedPrefixes); ++i) {
      auto first = static_cast<unsigned char>(kTestedPrefixes[i].text.front());
      prefixes_by_first_byte[first] |= 1u << i;
      if (kTestedPrefixes[i].any_case) prefixes_by_first_byte[first & ~0x20u] |= 1u << i;
    }
    for (auto text : kTestedSubstrings) {
      for (std::size_t offset = 0; offset < 4; ++offset) {
        std::uint32_t h = hash4(fold4(load4(text.data() + offset)));
        windows[h / 64] |= std::uint64_t{1} << (h % 64);
      }
    }
  }
};

const LineScreen& line_screen() {
  static const LineScreen screen;
  return screen;
}

// Compared in place: most candidates part from the line within a byte or two,
// sooner than a call to memcmp returns.
bool starts_with_prefix(std::string_view text, const TestedPrefix& prefix) {
  if (text.size() < prefix.text.size()) return false;
  for (std::size_t i = 0; i < prefix.text.size(); ++i) {
    char c = prefix.any_case ? core::ascii_lower(text[i]) : text[i];
    if (c != prefix.text[i]) return false;
  }
  return true;
}

// `ascii`: the line is known to hold no byte above 0x7F.
bool screen_line(std::string_view line, bool ascii) {
  if (line.empty()) return true;
  const LineScreen& screen = line_screen();
  auto first = static_cast<unsigned char>(line.front());
  // Box drawing and the tool and status symbols all begin with 0xE2; a line
  // of dashes may be a drawn rule.
  if (first == 0xE2 || first == '-') return true;
  for (std::uint32_t bits = screen.prefixes_by_first_byte[first]; bits != 0; bits &= bits - 1) {
    if (starts_with_prefix(line, kTestedPrefixes[std::countr_zero(bits)])) return true;
  }
  // The tool emoji, all four-byte sequences.
  if (!ascii && line.find('\xF0') != std::string_view::npos) return true;
  if (line.size() < kShortestSubstring) return false;
  for (std::size_t at = 0; at + 4 <= line.size(); at += 4) {
    std::uint32_t h = hash4(fold4(load4(line.data() + at)));
    if (screen.windows[h / 64] & (std::uint64_t{1} << (h % 64))) return true;
  }
  return false;
}

}  // namespace

bool line_may_match_any_test(std::string_view line) { return screen_line(line, false); }

namespace {

// Activity under the stream label and nothing else.
bool classify_plain_line(std::string_view line, std::string_view label, runs::RunActivityMarks& activity,
                         std::uint64_t now) {
  if (screen_line(line, true)) return false;
  activity.mark_run_activity(now, label);
  return true;
}

}  // namespace

namespace {

// Payloads are built member by member: the braced form first makes a
// two-element array of every member, which costs the classifier more than
// the rest of an event.
void put_members(json::Value::object_t&) {}

template <class... Rest>
void put_members(json::Value::object_t& object, const char* key, json::Value value, Rest&&... rest) {
  object.emplace(key, std::move(value));
  put_members(object, std::forward<Rest>(rest)...);
}

template <class... Members>
json::Value object_of(Members&&... members) {
  json::Value out(json::Value::value_t::object);
  put_members(out.get_ref<json::Value::object_t&>(), std::forward<Members>(members)...);
  return out;
}

}  // namespace

LineTime line_time(const core::Clock& clock) { return LineTime{runs::unix_now_seconds(clock), clock.mono_now()}; }

std::vector<LineEvent> classify_prepared_line(std::string_view line, std::string_view label,
                                              runs::RunActivityMarks& activity, PendingToolStack& tools,
                                              LineTime now) {
  std::vector<LineEvent> events;
  if (!line_may_match_any_test(line)) {
    activity.mark_run_activity(now.seconds, label);
    return events;
  }
  if (auto id = session_id_from_output_line(line)) activity.set_native_session_id(*id);
  if (line.empty() || is_banner_line(line)) return events;
  auto preview = [&](std::size_t limit) { return tovrin::redact_preview(line, limit); };
  auto add = [&](const char* type, json::Value payload) { events.push_back({type, std::move(payload)}); };
  const std::string stream(label);
  std::string lower(line);
  core::ascii_lower_in_place(lower);

  if (lowered_is_sleep_wait(lower)) {
    activity.mark_weak_run_activity(now.seconds, "sleep_loop");
    add("detail", object_of("kind", "weak_activity", "message",
                            "weak activity: sleep/wait loop observed; insufficient without provider, tool, "
                            "stdout/stderr, or session progress",
                            "source", "sleep_loop", "stream", stream, "sufficient", false, "weak", true));
    return events;
  }
  if (auto name = tool_start_name(line)) {
    activity.mark_run_activity(now.seconds, "tool_start");
    std::string tool_id = push_pending_tool(tools, *name, now.mono).tool_id;
    add("tool_call", object_of("arguments", object_of("preview", preview(500)), "id", tool_id, "name", *name,
                               "result", nullptr));
    add("detail", object_of("kind", "tool_start", "message", preview(700), "stream", stream, "tool_id", tool_id,
                            "tool_name", *name));
    return events;
  }
  if (is_tool_complete_line(line)) {
    activity.mark_run_activity(now.seconds, "tool_complete");
    auto popped = pop_pending_tool(tools, now.mono);
    json::Value id = popped ? json::Value(popped->tool_id) : json::Value();
    json::Value name = popped ? json::Value(popped->tool_name) : json::Value();
    json::Value duration = popped ? json::Value(popped->duration_ms) : json::Value();
    std::string message = preview(700);
    add("tool_result", object_of("result", message));
    add("detail", object_of("kind", "tool_result", "message", message, "stream", stream, "tool_id", id, "tool_name",
                            name, "duration_ms", duration));
    add("detail",
        object_of("kind", "tool_complete", "message",
                  popped ? fmt::format("tool {} completed in {}ms", popped->tool_name, popped->duration_ms)
                         : std::string("tool completed"),
                  "stream", stream, "tool_id", std::move(id), "tool_name", std::move(name), "duration_ms",
                  std::move(duration)));
    return events;
  }
  if (lowered_is_retry_fallback(lower)) {
    activity.mark_run_activity(now.seconds, "retry_fallback");
    add("detail", object_of("kind", contains(lower, "fallback") ? "fallback" : "retry", "message", preview(700),
                            "stream", stream));
    return events;
  }
  activity.mark_run_activity(now.seconds, label);
  if (is_status_line(line)) add("detail", object_of("kind", "status", "message", preview(700), "stream", stream));
  return events;
}

namespace {

// Printable ASCII and spaces only: valid UTF-8 with no escape sequence, tab
// or other white space but the space, and no byte of the box or the symbols.
bool is_plain_ascii(std::string_view line) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kSpaces = 0x2020202020202020ull;
  std::size_t i = 0;
  for (; i + 8 <= line.size(); i += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, line.data() + i, 8);
    // A high bit of its own, or one borrowed by a byte below 0x20.
    if ((eight | (eight - kSpaces)) & kHigh) return false;
  }
  for (; i < line.size(); ++i) {
    auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x20 || b >= 0x80) return false;
  }
  return true;
}

std::string_view trim_spaces(std::string_view line) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  return line.substr(start, line.find_last_not_of(' ') - start + 1);
}

}  // namespace

std::vector<LineEvent> classify_raw_output_line(OutputLineState& state, std::string_view line, std::string_view label,
                                                runs::RunActivityMarks& activity, LineTime now) {
  if (is_plain_ascii(line)) {
    // Nothing to decode, strip or turn into spaces, and no box edge: the
    // filter drops the line inside a box and passes it outside.
    if (state.in_box) return {};
    std::string_view prepared = trim_spaces(line);
    if (classify_plain_line(prepared, label, activity, now.seconds)) return {};
    return classify_prepared_line(prepared, label, activity, state.tools, now);
  }
  if (core::utf8_valid_prefix_length(line) != line.size()) {
    state.decoded = core::utf8_lossy(line);
    line = state.decoded;
  }
  if (!filter_reasoning_box(state.in_box, line)) return {};
  return classify_prepared_line(prepared_view(line, state.scratch), label, activity, state.tools, now);
}

asio::awaitable<void> classify_output_line(ClassifierContext context, std::string line, const core::Clock& clock) {
  std::string scratch;
  auto events = classify_prepared_line(prepared_view(line, scratch), context.label, *context.activity, *context.tools,
                                       line_time(clock));
  for (auto& event : events) co_await (*context.emit)(std::move(event.type), std::move(event.payload));
}

// 64 KiB, a pipe's default capacity, between turns of the other tasks.
constexpr std::size_t kReadsBetweenYields = 16;

void PumpStop::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (cancel_read_) cancel_read_();
}

struct PumpStopAccess {
  static void on_stop(PumpStop& stop, std::function<void()> cancel) { stop.cancel_read_ = std::move(cancel); }
};

asio::awaitable<std::string> pump_child_stream(core::UniqueFd stream, std::string label, runs::RunEventEmitter emit,
                                               std::shared_ptr<runs::RunActivityMarks> activity,
                                               const core::Clock& clock, const core::DiagOutput& diag,
                                               std::shared_ptr<PumpStop> stop) {
  BoundedOutputCapture capture;
  OutputLineSplitter splitter;
  OutputLineState state;

  // Most lines raise no event, so the classification runs in place and only
  // the emission of a line's events is awaited, before the next line. The
  // lines of one read arrived together and share one reading of the clock,
  // taken again after any wait.
  LineTime now;
  std::string_view line;
  if (stream) {
    asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, stream.release());
    if (stop) PumpStopAccess::on_stop(*stop, [&reader] { reader.cancel(); });
    // The reader goes with this frame; a later stop must not reach it.
    struct Unhook {
      PumpStop* stop;
      ~Unhook() {
        if (stop) PumpStopAccess::on_stop(*stop, nullptr);
      }
    } unhook{stop.get()};
    boost::system::error_code ec;
    reader.native_non_blocking(true, ec);
    std::array<char, kPumpReadBytes> buffer;
    // Reads go straight to the descriptor while it has data, and through the
    // runtime only to wait for more; a stream that never runs dry still hands
    // the thread back now and then.
    std::size_t reads_without_yield = 0;
    while (!ec && !(stop && stop->stopped())) {
      ssize_t n = ::read(reader.native_handle(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        reads_without_yield = 0;
        co_await reader.async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) {
          if (stop && stop->stopped()) break;
          throw boost::system::system_error(ec);
        }
        continue;
      }
      if (n <= 0) break;  // the end of the stream, or a read error that ends it
      std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
      capture.append(chunk);
      now = line_time(clock);
      std::size_t pos = 0;
      while (splitter.next(chunk, pos, line)) {
        auto events = classify_raw_output_line(state, line, label, *activity, now);
        if (events.empty()) continue;
        for (auto& event : events) co_await emit(std::move(event.type), std::move(event.payload));
        now = line_time(clock);
      }
      if (++reads_without_yield == kReadsBetweenYields) {
        reads_without_yield = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
  }
  if (splitter.finish(line)) {
    for (auto& event : classify_raw_output_line(state, line, label, *activity, line_time(clock)))
      co_await emit(std::move(event.type), std::move(event.payload));
  }
  co_return capture.take(label, diag);
}

}  // namespace ombrel::chat
