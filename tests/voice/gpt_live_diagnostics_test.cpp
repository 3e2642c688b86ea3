#include "voice/gpt_live/gpt_live_diagnostics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::voice {
namespace {

constexpr const char* kDiagUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct DiagCapture {
  std::vector<std::string> lines;
  std::shared_ptr<VoiceDiagnosticsLayer> layer =
      std::make_shared<VoiceDiagnosticsLayer>([this](std::string_view line) { lines.emplace_back(line); });
};

// The event the start emits, as the start builds it.
core::Event failure_event(std::string stage, std::string request_id = kDiagUuid) {
  core::Event event{core::EventLevel::kWarn, "voice_broker", "voice session unavailable", {}};
  event.text("stage", std::move(stage)).text("elapsed_bucket", "lt_1s").formatted("request_id", std::move(request_id));
  return event;
}

core::Event ack_event(std::string category) { return failure_event("start_realtime_ack").text("ack_category", category); }

TEST(VoiceDiagnostics, WritesTheTwoLineForms) {
  DiagCapture capture;
  capture.layer->collect(failure_event("gate"));
  capture.layer->collect(ack_event("timeout"));
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_EQ(capture.lines[0], std::string("voice_broker stage=gate elapsed_bucket=lt_1s request_id=") + kDiagUuid);
  EXPECT_EQ(capture.lines[1], std::string("voice_broker stage=start_realtime_ack elapsed_bucket=lt_1s request_id=") +
                                  kDiagUuid + " ack_category=timeout");
}

TEST(VoiceDiagnostics, KeepsOnlyEventsWhoseEveryFieldIsKnown) {
  struct Case {
    const char* name;
    core::Event event;
    bool kept;
  };
  auto with_level = [](core::EventLevel level) {
    auto event = failure_event("gate");
    event.level = level;
    return event;
  };
  auto with_target = [](std::string target) {
    auto event = failure_event("gate");
    event.target = std::move(target);
    return event;
  };
  auto with_message = [](std::string message) {
    auto event = failure_event("gate");
    event.message = std::move(message);
    return event;
  };
  core::Event request_id_as_text{core::EventLevel::kWarn, "voice_broker", "voice session unavailable", {}};
  request_id_as_text.text("stage", "gate").text("elapsed_bucket", "lt_1s").text("request_id", kDiagUuid);
  core::Event stage_formatted{core::EventLevel::kWarn, "voice_broker", "voice session unavailable", {}};
  stage_formatted.formatted("stage", "gate").text("elapsed_bucket", "lt_1s").formatted("request_id", kDiagUuid);
  core::Event no_bucket{core::EventLevel::kWarn, "voice_broker", "voice session unavailable", {}};
  no_bucket.text("stage", "gate").formatted("request_id", kDiagUuid);
  core::Event no_id{core::EventLevel::kWarn, "voice_broker", "voice session unavailable", {}};
  no_id.text("stage", "gate").text("elapsed_bucket", "lt_1s");

  const std::vector<Case> cases = {
      {"ack stage without category", failure_event("start_realtime_ack"), false},
      {"gate with a category", failure_event("gate").text("ack_category", "eof"), false},
      {"every category", ack_event("upstream_error"), true},
      {"unknown category", ack_event("lost"), false},
      {"request id abc", failure_event("gate", "abc"), false},
      {"request id of 32 digits", failure_event("gate", "0f8fad5bd9cb469fa16570867728950e"), true},
      {"request id in braces", failure_event("gate", std::string("{") + kDiagUuid + "}"), true},
      {"request id as urn", failure_event("gate", std::string("urn:uuid:") + kDiagUuid), true},
      {"request id as text", request_id_as_text, false},
      {"stage as formatted value", stage_formatted, false},
      {"extra text field", failure_event("gate").text("detail", "x"), false},
      {"extra formatted field", failure_event("gate").formatted("detail", "1"), false},
      {"no bucket", no_bucket, false},
      {"no request id", no_id, false},
      {"unknown stage", failure_event("start"), false},
      {"unknown bucket", failure_event("gate").text("elapsed_bucket", "lt_2s"), false},
      {"last bucket wins", failure_event("gate").text("elapsed_bucket", "ge_45s"), true},
      {"message field replaces the message", with_message("other").text("message", "voice session unavailable"), true},
      {"message as a formatted field", failure_event("gate").formatted("message", "voice session unavailable!"), false},
      {"capital message", with_message("Voice session unavailable"), false},
      {"level error", with_level(core::EventLevel::kError), false},
      {"level info", with_level(core::EventLevel::kInfo), false},
      {"target with a module suffix", with_target("voice_broker::gpt_live"), false},
      {"target of another module", with_target("speech"), false},
  };
  for (const auto& c : cases) {
    DiagCapture capture;
    capture.layer->collect(c.event);
    EXPECT_EQ(capture.lines.size(), c.kept ? 1u : 0u) << c.name;
  }
  DiagCapture last;
  last.layer->collect(failure_event("gate").text("elapsed_bucket", "ge_45s"));
  ASSERT_EQ(last.lines.size(), 1u);
  EXPECT_NE(last.lines[0].find("elapsed_bucket=ge_45s "), std::string::npos);
}

TEST(VoiceDiagnostics, DropsOtherModulesEventsAtEveryLevel) {
  DiagCapture capture;
  for (auto level : {core::EventLevel::kTrace, core::EventLevel::kDebug, core::EventLevel::kInfo,
                     core::EventLevel::kWarn, core::EventLevel::kError}) {
    for (const char* target : {"speech", "terminals", "", "voice_broke"}) {
      core::Event event{level, target, "voice session unavailable", {}};
      event.text("stage", "gate").text("elapsed_bucket", "lt_1s").formatted("request_id", kDiagUuid);
      capture.layer->collect(event);
      capture.layer->collect({level, target, "closed terminal tabs on shutdown", {{"terminal_tabs", "2"}}});
    }
  }
  EXPECT_TRUE(capture.lines.empty());
}

TEST(VoiceDiagnostics, AWriterThatThrowsBreaksTheLayer) {
  int calls = 0;
  VoiceDiagnosticsLayer layer([&](std::string_view) {
    ++calls;
    throw std::runtime_error("writer failed");
  });
  layer.collect(failure_event("gate"));
  layer.collect(failure_event("gate"));
  EXPECT_EQ(calls, 1);
}

TEST(VoiceDiagnostics, TheProcessInstallsOneCollectorOnly) {
  // The first installation of this process (the test binary installs none
  // otherwise); a second one is refused and changes nothing.
  DiagCapture first;
  DiagCapture second;
  auto previous = core::set_event_collector(nullptr);
  const bool installed = core::install_event_collector(first.layer);
  EXPECT_FALSE(core::install_event_collector(second.layer));
  if (installed) {
    core::emit_event(failure_event("gate"));
    EXPECT_EQ(first.lines.size(), 1u);
  }
  EXPECT_TRUE(second.lines.empty());
  core::set_event_collector(previous);
}

}  // namespace
}  // namespace ombrel::voice
