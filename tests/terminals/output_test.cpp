// The output reader: how reads become chunks, what the scrollback and the
// events hold, and the two JSON forms.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <variant>

#include "core/time/clock.hpp"
#include "core/text/encoding.hpp"
#include "support/service_context.hpp"
#include "support/temp_dir.hpp"
#include "terminals/shell/output.hpp"
#include "terminals/service.hpp"

namespace ombrel::terminals {
namespace {

using ombrel::test::TempDir;

// One scripted read: bytes, the end (""), or a failure.
struct ScriptedRead {
  std::string bytes;
  bool fails = false;
};

TerminalReadFn scripted_reader(std::deque<ScriptedRead> script) {
  auto shared = std::make_shared<std::deque<ScriptedRead>>(std::move(script));
  return [shared](std::span<char> buffer) -> core::Result<std::size_t> {
    if (shared->empty()) return 0;
    ScriptedRead& next = shared->front();
    if (next.fails) {
      shared->pop_front();
      return core::fail("Input/output error at /home/op/secret/dir (os error 5)");
    }
    std::size_t n = std::min(buffer.size(), next.bytes.size());
    std::copy_n(next.bytes.data(), n, buffer.data());
    next.bytes.erase(0, n);
    if (next.bytes.empty()) shared->pop_front();
    return n;
  };
}

struct ReaderFixture {
  TempDir dir;
  ombrel::test::TestServiceContext context;
  core::ManualClock& clock = context.clock();
  std::shared_ptr<TerminalService> service;
  TerminalSessionPtr session;
  std::shared_ptr<TerminalOutput> output = make_terminal_output();

  explicit ReaderFixture(TerminalTabKind kind = TerminalTabKind::kUser) {
    TerminalSettings settings;
    settings.tabs_path = dir.path() / "terminal-tabs.json";
    service = std::make_shared<TerminalService>(context, std::move(settings));
    TerminalSessionState state;
    state.meta.id = "tab_0123456789abcdef0123456789abcdef";
    state.meta.kind = kind;
    state.meta.agent_id = "kivo";
    state.status = "running";
    session = std::make_shared<TerminalSession>(std::move(state));
    session->output = output;
    EXPECT_TRUE(register_terminal_session(service->registry(), session));
  }

  TerminalSessionState state() { return *session->state.with([](auto& st) { return st; }); }
};

struct Seen {
  std::string event;
  std::string data;
  std::optional<std::string> decoded;
};

std::vector<Seen> drain(core::BroadcastReceiver<TerminalOutputEvent>& receiver) {
  std::vector<Seen> out;
  while (auto next = receiver.try_receive()) {
    auto* event = std::get_if<TerminalOutputEvent>(&*next);
    if (event == nullptr) break;
    Seen seen{event->event, event->data.text(), std::nullopt};
    if (event->data_b64) seen.decoded = *core::base64_decode(event->data_b64->text());
    out.push_back(std::move(seen));
  }
  return out;
}

std::vector<std::string> outputs(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) {
    if (s.event == "output") out.push_back(*s.decoded);
  }
  return out;
}

TEST(TerminalReader, ChunksEndAtTheLastLineEnd) {
  struct Case {
    const char* name;
    std::deque<ScriptedRead> reads;
    std::vector<std::string> chunks;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"no line end, then a line feed", {{"abc"}, {"def\n"}}, {"abcdef\n"}, {"output", "exit"}},
      {"carriage return ends a chunk", {{"12\r34"}, {"\r"}}, {"12\r", "34\r"}, {"output", "output", "exit"}},
      {"pending bytes at the end are a last chunk", {{"first\nsec"}, {"ond"}}, {"first\n", "second"},
       {"output", "output", "exit"}},
      {"a read error drops the pending bytes", {{"first\nsecond"}, {"", true}}, {"first\n"},
       {"output", "error", "exit"}},
      {"several line ends in one read are one chunk", {{"a\nb\nc"}, {"\n"}}, {"a\nb\n", "c\n"},
       {"output", "output", "exit"}},
  };
  for (const auto& c : cases) {
    ReaderFixture f;
    auto receiver = f.output->subscribe();
    pump_terminal_output(scripted_reader(c.reads), f.session, f.output, *f.service);
    auto seen = drain(receiver);
    EXPECT_EQ(outputs(seen), c.chunks) << c.name;
    std::vector<std::string> names;
    for (const auto& s : seen) names.push_back(s.event);
    EXPECT_EQ(names, c.events) << c.name;
    EXPECT_EQ(f.state().status, "exited") << c.name;
  }
}

TEST(TerminalReader, ErrorAndExitEventsCarryRedactedTextWithoutBase64) {
  ReaderFixture f;
  auto receiver = f.output->subscribe();
  pump_terminal_output(scripted_reader({{"", true}}), f.session, f.output, *f.service);
  auto seen = drain(receiver);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event, "error");
  EXPECT_EQ(seen[0].data.find("/home/op/secret"), std::string::npos) << seen[0].data;
  EXPECT_NE(seen[0].data.find("Input/output error"), std::string::npos) << seen[0].data;
  EXPECT_FALSE(seen[0].decoded);
  EXPECT_EQ(seen[1].event, "exit");
  EXPECT_EQ(seen[1].data, "Tovrin TUI exited");
  EXPECT_FALSE(seen[1].decoded);
  // The end saves the tab file, with the tab in it.
  EXPECT_EQ(load_terminal_tabs_file(f.service->tabs_path(), f.clock).tabs.size(), 1u);
}

TEST(TerminalReader, OutputWithoutLineEndsIsHandedOverAtTheBoundOnACharacter) {
  ReaderFixture f;
  auto receiver = f.output->subscribe();
  // 65535 ASCII bytes and the first two bytes of a three-byte character: the
  // bound hands over the ASCII part; the character waits for its last byte.
  std::string big(kTerminalPendingLimit - 1, 'x');
  big += "\xE2\x82";
  pump_terminal_output(scripted_reader({{big}, {"\xAC tail"}}), f.session, f.output, *f.service);
  auto chunks = outputs(drain(receiver));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], std::string(kTerminalPendingLimit - 1, 'x'));
  EXPECT_EQ(chunks[1], "\xE2\x82\xAC tail");
}

TEST(TerminalReader, ScrollbackKeepsTheRedactedTailOnCharacterBoundaries) {
  ReaderFixture f;
  auto receiver = f.output->subscribe();
  f.clock.advance(std::chrono::seconds(5));
  const std::string big(70000, 'a');
  record_terminal_output(*f.session, *f.output, big, f.clock);
  auto chunks = outputs(drain(receiver));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size(), 70000u);
  auto state = f.state();
  EXPECT_EQ(state.meta.scrollback, std::string(kTerminalScrollbackBytes, 'a'));
  EXPECT_EQ(state.meta.updated_at.time_point(), f.clock.wall_now());
  EXPECT_EQ(state.last_activity_at, state.meta.updated_at);

  // The joined text is 65538 bytes and its cut point falls inside the
  // three-byte character at its head: the scrollback starts after it.
  f.session->state.run([](TerminalSessionState& st) { st.meta.scrollback = "\xE2\x82\xAC" + std::string(65000, 'b'); });
  record_terminal_output(*f.session, *f.output, std::string(535, 'c'), f.clock);
  auto cut = f.state().meta.scrollback;
  EXPECT_EQ(cut.size(), 65535u);
  EXPECT_EQ(cut, std::string(65000, 'b') + std::string(535, 'c'));

  record_terminal_output(*f.session, *f.output, "bad \xFF byte\n", f.clock);
  EXPECT_TRUE(f.state().meta.scrollback.ends_with("bad \xEF\xBF\xBD byte\n"));
  EXPECT_EQ(outputs(drain(receiver)).back(), "bad \xEF\xBF\xBD byte\n");
}

TEST(TerminalReader, SecretsNeverReachScrollbackOrEvents) {
  ReaderFixture f;
  auto receiver = f.output->subscribe();
  const std::string secret = "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";
  record_terminal_output(*f.session, *f.output, "token " + secret + " here\n", f.clock);
  auto chunks = outputs(drain(receiver));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].find(secret), std::string::npos) << chunks[0];
  EXPECT_EQ(f.state().meta.scrollback.find(secret), std::string::npos);
  EXPECT_EQ(chunks[0], f.state().meta.scrollback);
}

TEST(TerminalReader, MirrorTabsPublishButKeepNoScrollback) {
  ReaderFixture f(TerminalTabKind::kAgentMirror);
  auto receiver = f.output->subscribe();
  const auto before = f.state().meta.updated_at;
  f.clock.advance(std::chrono::seconds(5));
  record_terminal_output(*f.session, *f.output, "mirror\n", f.clock);
  EXPECT_EQ(outputs(drain(receiver)), std::vector<std::string>{"mirror\n"});
  EXPECT_EQ(f.state().meta.scrollback, "");
  EXPECT_EQ(f.state().meta.updated_at, before);
}

TEST(TerminalEventForms, SessionAndTabFormsKeepTheirKeysAndOrder) {
  const core::DateTime t{std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)), 250'000'000};
  const std::string id = "tab_0123456789abcdef0123456789abcdef";
  TerminalOutputEvent exit{id, "exit", redaction::RedactedPiece("Tovrin TUI exited"), std::nullopt, t};
  EXPECT_EQ(terminal_event_session_json(exit).text(),
            R"({"session_id":")" + id + R"(","event":"exit","data":"Tovrin TUI exited","timestamp":"2023-11-14T22:13:20.250Z"})");
  EXPECT_EQ(terminal_event_tab_json(exit).text(),
            R"({"tabId":")" + id + R"(","event":"exit","data":"Tovrin TUI exited","dataB64":null,"timestamp":"2023-11-14T22:13:20.250Z"})");
  auto reset = terminal_reset_event(id, t);
  EXPECT_EQ(terminal_event_session_json(reset).text(),
            R"({"session_id":")" + id + R"(","event":"reset","data":"","data_b64":"G1syShtbSA==","timestamp":"2023-11-14T22:13:20.250Z"})");
  EXPECT_EQ(*core::base64_decode("G1syShtbSA=="), "\x1b[2J\x1b[H");
}

TEST(TerminalEventForms, OutputIsNotRedactedASecondTime) {
  // Redacted once when made: what the first pass left, a marker and a
  // basename, goes out unchanged, however the stream sanitiser would read it.
  ReaderFixture f;
  auto receiver = f.output->subscribe();
  record_terminal_output(*f.session, *f.output, "password=hunter2 at /home/op/notes/plan.txt\n", f.clock);
  auto next = receiver.try_receive();
  ASSERT_TRUE(next);
  const auto& event = std::get<TerminalOutputEvent>(*next);
  auto form = nlohmann::json::parse(terminal_event_tab_json(event).text());
  EXPECT_EQ(form["dataB64"], event.data_b64->text());
  EXPECT_EQ(*core::base64_decode(form["dataB64"].get<std::string>()), f.state().meta.scrollback);
}

TEST(TerminalOutputChannel, APayloadBoundLagsTheSlowListener) {
  auto output = make_terminal_output();
  auto slow = output->subscribe();
  // Half a mebibyte each: the bound keeps the newest that fit in it.
  const std::size_t piece_bytes = 512 * 1024;
  const auto piece = redaction::redact_piece(std::string(piece_bytes, 'x'));
  const int fit = static_cast<int>(kTerminalEventPayloadLimit / piece_bytes);
  const int sent = fit + 8;
  for (int i = 0; i < sent; ++i) output->send(TerminalOutputEvent{"t", "output", piece, std::nullopt, core::DateTime{}});
  auto first = slow.try_receive();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<core::Lagged>(*first));
  EXPECT_EQ(std::get<core::Lagged>(*first).missed, 8u);
  int kept = 0;
  while (auto next = slow.try_receive()) {
    if (!std::holds_alternative<TerminalOutputEvent>(*next)) break;
    ++kept;
  }
  EXPECT_EQ(kept, fit);
}

}  // namespace
}  // namespace ombrel::terminals
