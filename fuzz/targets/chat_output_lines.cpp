// A chat child's output as the pump reads it: the line splitter and the
// line classifier. Beyond "no crash" it checks that
// - a stream is cut into the same lines however its bytes arrive (whole, a
//   byte at a time, or in chunks of sizes taken from the input), every line
//   non-empty, without CR or LF, at most kMaxOutputLineBytes long, and
//   together holding every other byte of the stream in order;
// - the classifier's screen never hides a line that one of the line tests
//   would have caught;
// - the pump's fast path for plain ASCII lines reaches the same events,
//   activity marks and session id as the full path (decode, box filter,
//   prepare, classify).

#include <cstdint>
#include <string>
#include <vector>

#include "chat/supervise/output_pump.hpp"
#include "core/text/text.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace ombrel;

std::vector<std::string> split_in_chunks(std::string_view text, const std::vector<std::size_t>& sizes) {
  chat::OutputLineSplitter splitter;
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t i = 0; at < text.size(); ++i) {
    const std::size_t take = std::min(text.size() - at, sizes.empty() ? text.size() : sizes[i % sizes.size()]);
    splitter.feed(text.substr(at, take), lines);
    at += take;
  }
  splitter.finish(lines);
  return lines;
}

// Chunk sizes from the input's bytes, so that the fuzzer steers where the
// reads end (a CR at the end of one read and its LF at the start of the
// next, a long line across reads).
std::vector<std::size_t> chunk_sizes(std::string_view text) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < text.size() && sizes.size() < 64; i += 7) {
    sizes.push_back(1 + static_cast<unsigned char>(text[i]) * 11 % 2100);
  }
  return sizes;
}

struct Marks final : runs::RunActivityMarks {
  std::vector<std::string> seen;
  std::string session_id;
  void mark_run_activity(std::uint64_t at, std::string_view label) override {
    seen.push_back("strong " + std::to_string(at) + " " + std::string(label));
  }
  void mark_weak_run_activity(std::uint64_t at, std::string_view label) override {
    seen.push_back("weak " + std::to_string(at) + " " + std::string(label));
  }
  void set_native_session_id(std::string_view id) override { session_id = std::string(id); }
  std::uint64_t last_activity_time() const override { return 0; }
};

// An event without what differs between two runs: the tool ids are fresh
// and the durations are measured.
std::string comparable(const chat::LineEvent& event) {
  json::Value payload = event.payload;
  for (const char* key : {"id", "tool_id", "duration_ms"}) payload.erase(key);
  if (payload.value("kind", "") == "tool_complete") payload.erase("message");
  return event.type + " " + payload.dump();
}

void check_screen(std::string_view prepared) {
  if (chat::line_may_match_any_test(prepared)) return;
  FUZZ_CHECK(!chat::session_id_from_output_line(prepared));
  FUZZ_CHECK(!chat::is_banner_line(prepared));
  FUZZ_CHECK(!chat::is_sleep_wait_line(prepared));
  FUZZ_CHECK(!chat::tool_start_name(prepared));
  FUZZ_CHECK(!chat::is_tool_complete_line(prepared));
  FUZZ_CHECK(!chat::is_retry_fallback_line(prepared));
  FUZZ_CHECK(!chat::is_status_line(prepared));
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);

  const std::vector<std::string> whole = split_in_chunks(text, {});
  FUZZ_CHECK(split_in_chunks(text, {1}) == whole);
  FUZZ_CHECK(split_in_chunks(text, chunk_sizes(text)) == whole);
  std::string kept;
  for (const std::string& line : whole) {
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line.size() <= chat::kMaxOutputLineBytes);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    kept += line;
  }
  std::string expected;
  for (char c : text)
    if (c != '\r' && c != '\n') expected.push_back(c);
  FUZZ_CHECK(kept == expected);

  chat::OutputLineState fast_state;
  Marks fast_marks;
  bool in_box = false;
  chat::PendingToolStack tools;
  Marks full_marks;
  constexpr chat::LineTime kNow{1'800'000'000, {}};
  for (const std::string& line : whole) {
    check_screen(chat::prepare_output_line(line));

    const auto fast = chat::classify_raw_output_line(fast_state, line, "stdout", fast_marks, kNow);
    std::vector<chat::LineEvent> full;
    const std::string decoded = core::utf8_lossy(line);
    if (chat::filter_reasoning_box(in_box, decoded)) {
      const std::string prepared = chat::prepare_output_line(decoded);
      check_screen(prepared);
      full = chat::classify_prepared_line(prepared, "stdout", full_marks, tools, kNow);
    }
    FUZZ_CHECK(fast.size() == full.size());
    for (std::size_t i = 0; i < fast.size(); ++i) FUZZ_CHECK(comparable(fast[i]) == comparable(full[i]));
    FUZZ_CHECK(fast_state.in_box == in_box);
    FUZZ_CHECK(fast_state.tools.size() == tools.size());
  }
  FUZZ_CHECK(fast_marks.seen == full_marks.seen);
  FUZZ_CHECK(fast_marks.session_id == full_marks.session_id);
  return 0;
}
