#include "chat/supervise/output_pump.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "chat/activity_recorder.hpp"
#include "core/process/spawn.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"

using namespace ombrel;
using namespace ombrel::chat;
namespace asio = boost::asio;

namespace {

struct Recorded {
  std::vector<std::string> events;  // "type payload", ids and durations made stable
  runs::RunEventEmitter emitter() {
    return [this](std::string type, json::Value payload) -> asio::awaitable<void> {
      std::string text = json::to_text(payload);
      text = std::regex_replace(text, std::regex(R"J("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")J"),
                                "\"<id>\"");
      text = std::regex_replace(text, std::regex(R"J("duration_ms":[0-9]+)J"), "\"duration_ms\":0");
      text = std::regex_replace(text, std::regex(R"J(completed in [0-9]+ms)J"), "completed in 0ms");
      events.push_back(type + " " + text);
      co_return;
    };
  }
};

std::string marks_text(const test::ActivityRecorder& a) {
  std::string out;
  for (const auto& m : a.marks) out += (m.weak ? "weak:" : "") + m.label + " ";
  return out;
}

// Runs `pump_child_stream` over a pipe fed with `chunks` by a writer thread.
std::string pump(const std::vector<std::string>& chunks, Recorded& recorded,
                 std::shared_ptr<test::ActivityRecorder> activity, std::string label = "stdout") {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&, write_fd = fds[1]] {
    for (const auto& chunk : chunks) {
      std::string_view rest = chunk;
      while (!rest.empty()) {
        ssize_t n = ::write(write_fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // separate reads
    }
    ::close(write_fd);
  });
  std::string out = test::run_sync(pump_child_stream(core::UniqueFd(fds[0]), std::move(label), recorded.emitter(),
                                                     activity, core::real_clock(), core::process_diag_output()));
  writer.join();
  return out;
}

}  // namespace

TEST(OutputClassifier, Table) {
  struct Case {
    std::string line;
    std::string marks;
    std::vector<std::string> events;
    std::string session_id = {};
  } cases[] = {
      {"Session: 20250101_120000_a1b2c3", "", {}, "20250101_120000_a1b2c3"},
      {"session_id: 20250101_120000_a1b2c3 ", "", {}, "20250101_120000_a1b2c3"},
      {"Session: not-an-id", "", {}},
      {"Query: hello", "", {}},
      {"\u256d\u2500\u2500 - \u2500\u256e", "", {}},
      {"see data:image/png;base64,AAAA", "", {}},
      {"   ", "", {}},
      {"sleeping", "stdout ", {}},
      {"Sleeping 5s",
       "weak:sleep_loop ",
       {R"J(detail {"kind":"weak_activity","message":"weak activity: sleep/wait loop observed; insufficient without provider, tool, stdout/stderr, or session progress","source":"sleep_loop","stream":"stdout","sufficient":false,"weak":true})J"}},
      {"\u250a \U0001F4BB $ ls -la",
       "tool_start ",
       {R"J(tool_call {"arguments":{"preview":"┊ 💻 $ ls -la"},"id":"<id>","name":"ls","result":null})J",
        R"J(detail {"kind":"tool_start","message":"┊ 💻 $ ls -la","stream":"stdout","tool_id":"<id>","tool_name":"ls"})J"}},
      {"\U0001F4BB $", "tool_start ",
       {R"J(tool_call {"arguments":{"preview":"💻 $"},"id":"<id>","name":"terminal","result":null})J",
        R"J(detail {"kind":"tool_start","message":"💻 $","stream":"stdout","tool_id":"<id>","tool_name":"terminal"})J"}},
      {"Tool: web_search(query)", "tool_start ",
       {R"J(tool_call {"arguments":{"preview":"Tool: web_search(query)"},"id":"<id>","name":"web_search","result":null})J",
        R"J(detail {"kind":"tool_start","message":"Tool: web_search(query)","stream":"stdout","tool_id":"<id>","tool_name":"web_search"})J"}},
      {"\U0001F527 working", "tool_start ",
       {R"J(tool_call {"arguments":{"preview":"🔧 working"},"id":"<id>","name":"tool","result":null})J",
        R"J(detail {"kind":"tool_start","message":"🔧 working","stream":"stdout","tool_id":"<id>","tool_name":"tool"})J"}},
      {"> (read_file) notes.md", "tool_start ",
       {R"J(tool_call {"arguments":{"preview":"> (read_file) notes.md"},"id":"<id>","name":"read_file","result":null})J",
        R"J(detail {"kind":"tool_start","message":"> (read_file) notes.md","stream":"stdout","tool_id":"<id>","tool_name":"read_file"})J"}},
      {"\u2713 done", "tool_complete ",
       {R"J(tool_result {"result":"✓ done"})J",
        R"J(detail {"duration_ms":null,"kind":"tool_result","message":"✓ done","stream":"stdout","tool_id":null,"tool_name":null})J",
        R"J(detail {"duration_ms":null,"kind":"tool_complete","message":"tool completed","stream":"stdout","tool_id":null,"tool_name":null})J"}},
      {"Retrying in 5 seconds", "retry_fallback ",
       {R"J(detail {"kind":"retry","message":"Retrying in 5 seconds","stream":"stdout"})J"}},
      {"switching to the fallback provider", "retry_fallback ",
       {R"J(detail {"kind":"fallback","message":"switching to the fallback provider","stream":"stdout"})J"}},
      {"Falling back to another model", "retry_fallback ",
       {R"J(detail {"kind":"retry","message":"Falling back to another model","stream":"stdout"})J"}},
      {"\x1b[31mAPI call failed\x1b[0m\tnow", "retry_fallback ",
       {R"J(detail {"kind":"retry","message":"API call failed now","stream":"stdout"})J"}},
      {"\u26a0 low disk", "stdout ", {R"J(detail {"kind":"status","message":"⚠ low disk","stream":"stdout"})J"}},
      {"Elapsed: 3s", "stdout ", {R"J(detail {"kind":"status","message":"Elapsed: 3s","stream":"stdout"})J"}},
      {"word", "stdout ", {}},
  };
  for (const auto& c : cases) {
    Recorded recorded;
    auto emitter = recorded.emitter();
    test::ActivityRecorder activity;
    PendingToolStack tools;
    test::run_sync(classify_output_line({&emitter, "stdout", &activity, &tools}, c.line, core::real_clock()));
    EXPECT_EQ(marks_text(activity), c.marks) << c.line;
    EXPECT_EQ(recorded.events, c.events) << c.line;
    EXPECT_EQ(activity.session_id, c.session_id) << c.line;
  }
}

TEST(OutputClassifier, CompletionClosesTheNewestToolOfThisPump) {
  Recorded recorded;
  auto emitter = recorded.emitter();
  test::ActivityRecorder activity;
  PendingToolStack tools;
  test::run_sync(classify_output_line({&emitter, "stderr", &activity, &tools}, "Tool: first_tool", core::real_clock()));
  test::run_sync(classify_output_line({&emitter, "stderr", &activity, &tools}, "Tool: second_tool", core::real_clock()));
  std::string first_id = tools[0].tool_id;
  test::run_sync(classify_output_line({&emitter, "stderr", &activity, &tools}, "Result: ok", core::real_clock()));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].tool_id, first_id);
  ASSERT_EQ(recorded.events.size(), 7u);
  EXPECT_EQ(recorded.events[6],
            R"J(detail {"duration_ms":0,"kind":"tool_complete","message":"tool second_tool completed in 0ms","stream":"stderr","tool_id":"<id>","tool_name":"second_tool"})J");
  EXPECT_EQ(marks_text(activity), "tool_start tool_start tool_complete ");
}

TEST(OutputClassifier, ReasoningBoxIsDropped) {
  bool in_box = false;
  struct Step {
    std::string line;
    bool passes;
  } steps[] = {
      {"before", true},
      {"\x1b[2m\u250c\u2500 Reasoning \u2500\u2510\x1b[0m", false},
      {"weighing options", false},
      {"\u2502 Tool: x", false},
      {"\u2514\u2500\u2500\u2500\u2518", false},
      {"after", true},
      {"\u2514\u2500\u2500", true},
      {"\u250c\u2500 plain box", true},
  };
  for (const auto& s : steps) EXPECT_EQ(filter_reasoning_box(in_box, s.line), s.passes) << s.line;
  EXPECT_FALSE(in_box);
}

// Lines put together from pieces of every test's prefixes and substrings
// (whole, cut short, in other letter cases, mid-line and at the start),
// ordinary words, symbols, escape sequences and tabs.
std::vector<std::string> generated_lines() {
  const std::vector<std::string> pieces = {
      "session_id:", "Session:", "Query:", "Model:", "Provider:", "Source:", "Working Directory:",
      "Available Tools", "Tools:", "Tovrin", "Resume this session with:", "tovrin --resume", "sleep", "Sleep",
      "SLEEPING", "sleeping", "waiting", "Waiting", "wait", ">", "Tool:", "tool:", "TOOL:", "Using tool:",
      "Calling tool:", "Result:", "Output:", "Retrying", "retrying", "retry", "Retry", "RETRY", "API call failed",
      "api call failed", "Api Call Fail", "Retrying in", "Elapsed:", "data:image/", "data:imag", "Data:image/",
      "sleep loop", "sleep-loop", "SLEEP LOOP", "sleep  loop", "tool result", "Tool Result", "completed",
      "Completed", "complete", "fallback", "FallBack", "fall back", "falling back", "Falling Back",
      "fallback provider", "compacting context", "Compacting context", "Resumed session", "resumed session",
      "Resumed", "exec ", "$", "_", "read_file", "20250101_120000_a1b2c3", "-", "--", " ", "  ", "\t", "\x1b[2m",
      "\x1b[0m", "\u250c", "\u2514", "\u2570", "\u2500", "\u254e", "\u21bb", "\u27f3", "\u26a0",
      "\u2713", "\u2502", "\U0001F6E0", "\U0001F527", "\U0001F4BB", "\U0001F40D", "\U0001F50D",
      "\U0001F600", "\u00e9", "\u2014", "\xff", "Reasoning", "The", "quarterly", "numbers", "grow", "a", "of"};
  std::vector<std::string> lines;
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  for (int i = 0; i < 10000; ++i) {
    std::string line;
    std::uint32_t count = 1 + next(6);
    for (std::uint32_t k = 0; k < count; ++k) {
      if (!line.empty() && next(2) == 0) line += ' ';
      line += pieces[next(static_cast<std::uint32_t>(pieces.size()))];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> stable_events(const std::vector<LineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    static const std::regex kId(R"J("[0-9a-f]{8}-[0-9a-f-]{27}")J");
    static const std::regex kDuration(R"J(("duration_ms":|completed in )[0-9]+)J");
    std::string text = json::to_text(e.payload);
    text = std::regex_replace(std::regex_replace(text, kId, "\"<id>\""), kDuration, "$010");
    out.push_back(e.type + " " + text);
  }
  return out;
}

TEST(OutputClassifier, ShortcutsAgreeWithTheLineTests) {
  std::size_t screened_out = 0;
  std::size_t matching = 0;
  OutputLineState state;
  bool reference_in_box = false;
  PendingToolStack reference_tools;
  for (const auto& raw : generated_lines()) {
    // The screen lets through every line that any test holds for.
    std::string line = prepare_output_line(core::utf8_lossy(raw));
    bool any = session_id_from_output_line(line) || is_banner_line(line) || is_sleep_wait_line(line) ||
               tool_start_name(line) || is_tool_complete_line(line) || is_retry_fallback_line(line) ||
               is_status_line(line);
    bool may = line_may_match_any_test(line);
    if (any) ++matching;
    if (!may) ++screened_out;
    EXPECT_TRUE(may || !any) << raw;

    // The pump's route for a raw line against the filter and the classifier
    // applied one after the other.
    test::ActivityRecorder fast;
    test::ActivityRecorder reference;
    auto events = classify_raw_output_line(state, raw, "stdout", fast, LineTime{7, {}});
    std::vector<LineEvent> reference_events;
    std::string decoded = core::utf8_lossy(raw);
    if (filter_reasoning_box(reference_in_box, decoded))
      reference_events =
          classify_prepared_line(prepare_output_line(decoded), "stdout", reference, reference_tools, LineTime{7, {}});
    EXPECT_EQ(state.in_box, reference_in_box) << raw;
    EXPECT_EQ(stable_events(events), stable_events(reference_events)) << raw;
    EXPECT_EQ(marks_text(fast), marks_text(reference)) << raw;
    EXPECT_EQ(fast.session_id, reference.session_id) << raw;
    ASSERT_EQ(state.tools.size(), reference_tools.size()) << raw;
  }
  // Both kinds of line are there in numbers.
  EXPECT_GT(screened_out, 500u);
  EXPECT_GT(matching, 5000u);
}

TEST(OutputPump, LinesAcrossChunks) {
  std::string long_line(5000, 'x');
  // The line ends are cut from their lines, and a character from its rest.
  std::vector<std::string> chunks = {long_line.substr(0, 3000), long_line.substr(3000) + "\r",
                                     "\nfirst\r\rsecond\n\nthird \xe2\x9c", "\x93 done", ""};
  OutputLineSplitter splitter;
  std::vector<std::string> lines;
  for (const auto& c : chunks) splitter.feed(c, lines);
  splitter.finish(lines);
  std::vector<std::string> expected = {std::string(2049, 'x'), std::string(2049, 'x'), std::string(902, 'x'),
                                       "first", "second", "third \xe2\x9c\x93 done"};
  EXPECT_EQ(lines, expected);

  Recorded recorded;
  auto activity = std::make_shared<test::ActivityRecorder>();
  std::string all;
  for (const auto& c : chunks) all += c;
  EXPECT_EQ(pump(chunks, recorded, activity), all);
  EXPECT_EQ(marks_text(*activity), "stdout stdout stdout stdout stdout stdout ");
  EXPECT_TRUE(recorded.events.empty());
}

TEST(OutputPump, SplitterAgreesWithByteByByteCutting) {
  // Line ends of every kind and lines about the 2049-byte cut, fed in chunks
  // of many sizes.
  std::string text;
  std::uint32_t seed = 99;
  auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  const std::vector<std::string> ends = {"\n", "\r", "\r\n", "\n\n", "\r\r\n", "\n\r", ""};
  for (int i = 0; i < 400; ++i) {
    std::uint32_t length = next(4) == 0 ? 2040 + next(20) : next(120);
    for (std::uint32_t k = 0; k < length; ++k) text += static_cast<char>('a' + next(26));
    text += ends[next(static_cast<std::uint32_t>(ends.size()))];
  }
  std::vector<std::string> expected;
  std::string buffer;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!buffer.empty()) expected.push_back(std::exchange(buffer, {}));
      continue;
    }
    buffer += c;
    if (buffer.size() == kMaxOutputLineBytes) expected.push_back(std::exchange(buffer, {}));
  }
  if (!buffer.empty()) expected.push_back(buffer);

  for (std::size_t step : {1u, 2u, 7u, 100u, 2049u, 4096u}) {
    OutputLineSplitter splitter;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size(); at += step) splitter.feed(std::string_view(text).substr(at, step), lines);
    splitter.finish(lines);
    EXPECT_EQ(lines, expected) << step;
  }
}

TEST(OutputPump, BoxesSessionsAndTools) {
  Recorded recorded;
  auto activity = std::make_shared<test::ActivityRecorder>();
  pump({"Session: 20250101_120000_a1b2c3\n\u250c\u2500 Reasoning\nthinking\n\u2514\u2500\u2500\nTool: a_tool\n",
        "Tool: b_tool\nResult: fine\n\u250c\u2500 Reasoning never closed\nTool: hidden\n"},
       recorded, activity, "stderr");
  EXPECT_EQ(activity->session_id, "20250101_120000_a1b2c3");
  EXPECT_EQ(marks_text(*activity), "tool_start tool_start tool_complete ");
  ASSERT_EQ(recorded.events.size(), 7u);
  EXPECT_EQ(recorded.events[6],
            R"J(detail {"duration_ms":0,"kind":"tool_complete","message":"tool b_tool completed in 0ms","stream":"stderr","tool_id":"<id>","tool_name":"b_tool"})J");
}

TEST(OutputCapture, HeadAndTailAroundTheGap) {
  BoundedOutputCapture capture(4, 6);
  for (char c = 'a'; c <= 'z'; ++c) capture.append(std::string(1, c));
  EXPECT_EQ(capture.take("stdout", core::process_diag_output()),
            "abcd[\u2026 16 bytes of output omitted by Ombrel \u2026]uvwxyz");
  BoundedOutputCapture small(4, 6);
  small.append("abcdefghij");
  EXPECT_EQ(small.dropped_bytes(), 0u);
  EXPECT_EQ(small.take("stdout", core::process_diag_output()), "abcdefghij");

  // Appends of every size, some wrapping the tail around and some longer
  // than it, against the bound worked out on the whole text.
  std::string text;
  for (int i = 0; i < 200; ++i) text += static_cast<char>('!' + i % 90);
  for (std::size_t step : {1u, 3u, 5u, 6u, 7u, 13u, 64u}) {
    BoundedOutputCapture chunked(4, 6);
    for (std::size_t at = 0; at < text.size(); at += step) chunked.append(std::string_view(text).substr(at, step));
    EXPECT_EQ(chunked.dropped_bytes(), text.size() - 10) << step;
    EXPECT_EQ(
        chunked.take("stdout", core::process_diag_output()),
        text.substr(0, 4) + "[\u2026 190 bytes of output omitted by Ombrel \u2026]" + text.substr(text.size() - 6))
        << step;
  }
}

TEST(OutputPump, FloodIsCapturedWithinTheBound) {
  test::fake_tovrin::FakeTovrin t;
  core::process::Command command(t.home().tovrin.string());
  command.arg("chat").arg("-q").arg(test::fake_tovrin::chat_marker("flood", "2")).arg("-Q").arg("--source").arg("ombrel");
  for (const auto& [name, value] : t.env()) command.env(name, value);
  command.stderr_mode = core::process::OutputMode::kNull;
  auto child = core::process::spawn(command);
  ASSERT_TRUE(child) << child.error().message;
  Recorded recorded;
  auto activity = std::make_shared<test::ActivityRecorder>();
  std::string out = test::run_sync(pump_child_stream(std::move(child->stdout_pipe), "stdout", recorded.emitter(),
                                                     activity, core::real_clock(), core::process_diag_output()));
  EXPECT_TRUE(child->wait_blocking().success());
  std::smatch gap;
  std::string marker_pattern = "\\[\u2026 ([0-9]+) bytes of output omitted by Ombrel \u2026\\]";
  ASSERT_TRUE(std::regex_search(out, gap, std::regex(marker_pattern)));
  EXPECT_EQ(static_cast<std::size_t>(gap.position(0)), kCaptureHeadBytes);
  std::uint64_t dropped = std::stoull(gap[1].str());
  EXPECT_EQ(out.size() - gap.length(0), kCaptureHeadBytes + kCaptureTailBytes);
  EXPECT_GE(dropped + kCaptureHeadBytes + kCaptureTailBytes, std::uint64_t{2} << 20);
  // Every line was still classified: the flood's runs and the answer after it.
  EXPECT_GT(activity->marks.size(), (std::size_t{2} << 20) / 8192);
}
