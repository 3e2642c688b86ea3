#include "chat/output_pump.hpp"

#include <array>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "chat/agent_log.hpp"
#include "core/crypto.hpp"
#include "core/diag.hpp"
#include "core/text.hpp"
#include "sessions/native_text.hpp"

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

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from) {
  auto now = std::chrono::steady_clock::now();
  if (now < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

}  // namespace

namespace {

// The first LF or CR at or after `pos`, else text.size().
std::size_t first_line_end(std::string_view text, std::size_t pos) {
  auto lf = text.find('\n', pos);
  std::size_t end = lf == std::string_view::npos ? text.size() : lf;
  auto cr = text.substr(0, end).find('\r', pos);
  return cr == std::string_view::npos ? end : cr;
}

}  // namespace

const PendingTool& push_pending_tool(PendingToolStack& stack, std::string tool_name) {
  stack.push_back(PendingTool{core::uuid_v4(), std::move(tool_name), std::chrono::steady_clock::now()});
  return stack.back();
}

std::optional<PoppedTool> pop_pending_tool(PendingToolStack& stack) {
  if (stack.empty()) return std::nullopt;
  PendingTool top = std::move(stack.back());
  stack.pop_back();
  return PoppedTool{std::move(top.tool_id), std::move(top.tool_name), elapsed_ms(top.started)};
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
  if (bytes.empty()) return;
  tail_.append(bytes);
  // Trimmed in batches so each byte is moved a bounded number of times.
  if (tail_.size() >= 2 * tail_limit_ + kPumpReadBytes) {
    std::size_t drop = tail_.size() - tail_limit_;
    tail_.erase(0, drop);
    dropped_ += drop;
  }
}

std::string BoundedOutputCapture::take(std::string_view label) {
  if (tail_.size() > tail_limit_) {
    std::size_t drop = tail_.size() - tail_limit_;
    tail_.erase(0, drop);
    dropped_ += drop;
  }
  std::string out = std::move(head_);
  if (dropped_ > 0) {
    out += fmt::format("[\u2026 {} bytes of output omitted by Ombrel \u2026]", dropped_);
    core::write_diag_line(fmt::format("[chat-run] output capture truncated stream={} dropped_bytes={}", label, dropped_));
  }
  out += tail_;
  head_.clear();
  tail_.clear();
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

std::vector<LineEvent> classify_prepared_line(std::string_view line, std::string_view label,
                                              RunActivityMarks& activity, PendingToolStack& tools) {
  std::vector<LineEvent> events;
  if (auto id = session_id_from_output_line(line)) activity.set_native_session_id(*id);
  if (line.empty() || is_banner_line(line)) return events;
  auto preview = [&](std::size_t limit) { return sessions::redact_preview(line, limit); };
  auto add = [&](const char* type, json::Value payload) { events.push_back({type, std::move(payload)}); };
  std::uint64_t now = unix_now_seconds();
  const std::string stream(label);
  thread_local std::string lower;
  lower.assign(line);
  core::ascii_lower_in_place(lower);

  if (lowered_is_sleep_wait(lower)) {
    activity.mark_weak_run_activity(now, "sleep_loop");
    add("detail", {{"kind", "weak_activity"},
                   {"message",
                    "weak activity: sleep/wait loop observed; insufficient without provider, tool, stdout/stderr, "
                    "or session progress"},
                   {"source", "sleep_loop"},
                   {"stream", stream},
                   {"sufficient", false},
                   {"weak", true}});
    return events;
  }
  if (auto name = tool_start_name(line)) {
    activity.mark_run_activity(now, "tool_start");
    std::string tool_id = push_pending_tool(tools, *name).tool_id;
    add("tool_call", {{"arguments", {{"preview", preview(500)}}}, {"id", tool_id}, {"name", *name}, {"result", nullptr}});
    add("detail", {{"kind", "tool_start"},
                   {"message", preview(700)},
                   {"stream", stream},
                   {"tool_id", tool_id},
                   {"tool_name", *name}});
    return events;
  }
  if (is_tool_complete_line(line)) {
    activity.mark_run_activity(now, "tool_complete");
    auto popped = pop_pending_tool(tools);
    json::Value id = popped ? json::Value(popped->tool_id) : json::Value();
    json::Value name = popped ? json::Value(popped->tool_name) : json::Value();
    json::Value duration = popped ? json::Value(popped->duration_ms) : json::Value();
    std::string message = preview(700);
    add("tool_result", {{"result", message}});
    add("detail", {{"kind", "tool_result"},
                   {"message", message},
                   {"stream", stream},
                   {"tool_id", id},
                   {"tool_name", name},
                   {"duration_ms", duration}});
    add("detail", {{"kind", "tool_complete"},
                   {"message", popped ? fmt::format("tool {} completed in {}ms", popped->tool_name, popped->duration_ms)
                                      : std::string("tool completed")},
                   {"stream", stream},
                   {"tool_id", id},
                   {"tool_name", name},
                   {"duration_ms", duration}});
    return events;
  }
  if (lowered_is_retry_fallback(lower)) {
    activity.mark_run_activity(now, "retry_fallback");
    add("detail", {{"kind", contains(lower, "fallback") ? "fallback" : "retry"},
                   {"message", preview(700)},
                   {"stream", stream}});
    return events;
  }
  activity.mark_run_activity(now, label);
  if (is_status_line(line)) add("detail", {{"kind", "status"}, {"message", preview(700)}, {"stream", stream}});
  return events;
}

asio::awaitable<void> classify_output_line(ClassifierContext context, std::string line) {
  std::string scratch;
  auto events = classify_prepared_line(prepared_view(line, scratch), context.label, *context.activity, *context.tools);
  for (auto& event : events) co_await (*context.emit)(std::move(event.type), std::move(event.payload));
}

asio::awaitable<std::string> pump_child_stream(core::UniqueFd stream, std::string label, RunEventEmitter emit,
                                               std::shared_ptr<RunActivityMarks> activity) {
  BoundedOutputCapture capture;
  OutputLineSplitter splitter;
  PendingToolStack tools;
  bool in_box = false;
  std::string decoded;
  std::string scratch;

  // Most lines raise no event, so the classification runs in place and only
  // the emission of a line's events is awaited, before the next line.
  auto classify = [&](std::string_view bytes) -> std::vector<LineEvent> {
    std::string_view line = bytes;
    if (core::utf8_valid_prefix_length(bytes) != bytes.size()) {
      decoded = core::utf8_lossy(bytes);
      line = decoded;
    }
    if (!filter_reasoning_box(in_box, line)) return {};
    return classify_prepared_line(prepared_view(line, scratch), label, *activity, tools);
  };

  if (stream) {
    asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, stream.release());
    std::array<char, kPumpReadBytes> buffer;
    while (true) {
      boost::system::error_code ec;
      std::size_t n =
          co_await reader.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (n > 0) {
        std::string_view chunk(buffer.data(), n);
        capture.append(chunk);
        std::size_t pos = 0;
        std::string_view line;
        while (splitter.next(chunk, pos, line)) {
          for (auto& event : classify(line)) co_await emit(std::move(event.type), std::move(event.payload));
        }
      }
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) break;  // the end of the stream, or a read error that ends it
    }
  }
  std::string_view last;
  if (splitter.finish(last)) {
    for (auto& event : classify(last)) co_await emit(std::move(event.type), std::move(event.payload));
  }
  co_return capture.take(label);
}

}  // namespace ombrel::chat
