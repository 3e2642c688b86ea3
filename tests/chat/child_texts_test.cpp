#include "chat/texts/child_texts.hpp"
#include "chat/route_errors.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace ombrel;
using namespace ombrel::chat;

namespace {

// A key shape the redaction registry always recognises.
const std::string kKey = "sk-ant-api03-" + std::string(40, 'A');

records::ChatRunEvent detail(json::Value payload) {
  records::ChatRunEvent event;
  event.type = "detail";
  event.payload = std::move(payload);
  return event;
}

}  // namespace

TEST(ChildExitResult, Table) {
  // Success: the cleaned joined output, even when both streams are empty.
  auto empty = child_exit_result(true, true, 0, "", "", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  auto ok = child_exit_result(true, true, 0, "The answer.\n", "", std::string("question"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->content, "The answer.");
  EXPECT_FALSE(ok->model);

  struct Case {
    bool normal;
    int code;
    std::string out, err;
    std::optional<std::string> message;
    std::string expected;
  } cases[] = {
      {true, 3, "", "", std::nullopt,
       R"J(Agent process exited (code 3): child_diagnostics_json: {"stdout":"","stderr":""})J"},
      {false, 9, "partial", "killed", std::nullopt,
       R"J(Agent process exited (code ?): child_diagnostics_json: {"stdout":"partial","stderr":"killed"})J"},
      {true, 1, "Query: hello there\nline two", "", std::string("hello there"),
       R"J(Agent process exited (code 1): child_diagnostics_json: {"stdout":"[redacted Query echo]\nline two","stderr":""})J"},
      {true, 1, "Query: something else\nline two", "", std::string("hello there"),
       R"J(Agent process exited (code 1): child_diagnostics_json: {"stdout":"[redacted Query echo]","stderr":""})J"},
      {true, 1, "said Query: hello there", "", std::string("hello there"),
       R"J(Agent process exited (code 1): child_diagnostics_json: {"stdout":"said Query: hello there","stderr":""})J"},
      {true, 1, "before\nQuery: hi\nafter", "", std::string("hi"),
       R"J(Agent process exited (code 1): child_diagnostics_json: {"stdout":"before\n[redacted Query echo]\nafter","stderr":""})J"},
      {true, 2, "", "img data:image/png;base64,AAAA\nnext", std::nullopt,
       R"J(Agent process exited (code 2): child_diagnostics_json: {"stdout":"","stderr":"[redacted inline image data]\nnext"})J"},
  };
  for (const auto& c : cases) {
    auto result = child_exit_result(false, c.normal, c.code, c.out, c.err, c.message);
    ASSERT_FALSE(result);
    EXPECT_EQ(chat::kChatErrors.status(result.error().code), 502);
    EXPECT_EQ(result.error().message, c.expected);
  }

  // A key the child printed is redacted on both streams.
  auto leaked = child_exit_result(false, true, 1, "out " + kKey, "err " + kKey, std::nullopt);
  ASSERT_FALSE(leaked);
  EXPECT_EQ(leaked.error().message.find(kKey), std::string::npos) << leaked.error().message;
  auto parsed = parse_child_diagnostics(leaked.error().message);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->stdout_text.starts_with("out ")) << parsed->stdout_text;
  EXPECT_TRUE(parsed->stderr_text.starts_with("err ")) << parsed->stderr_text;
}

TEST(ChildDiagnostics, ParseBack) {
  struct Case {
    std::string text;
    std::optional<FailedChildDiagnostics> diagnostics;
  } cases[] = {
      {R"J(Agent process exited (code 1): child_diagnostics_json: {"stdout":"a","stderr":"b","x":1}  )J",
       FailedChildDiagnostics{"a", "b"}},
      {R"J(Agent process exited (code ?): child_diagnostics_json: ["a","b"])J", FailedChildDiagnostics{"a", "b"}},
      {R"J(Agent process exited (code 1): child_diagnostics_json: {"stdout":"a"})J", std::nullopt},
      {R"J(Agent process exited (code 1): child_diagnostics_json: {"stdout":"a","stderr":2})J", std::nullopt},
      {R"J(Agent process exited (code 1): child_diagnostics_json: ["a","b","c"])J", std::nullopt},
      {R"J(Agent process exited (code 1): child_diagnostics_json: {"stdout":"a","stderr":"b"} trailing)J", std::nullopt},
      {R"J(Failed: Agent process exited (code 1): child_diagnostics_json: ["a","b"])J", std::nullopt},
      {R"J(Agent process exited (code 1) without diagnostics)J", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_child_diagnostics(c.text), c.diagnostics) << c.text;

  EXPECT_EQ(parse_exit_code("Failed: Agent process exited (code  137 ): x"), "137");
  EXPECT_EQ(parse_exit_code("Agent process exited (code ?): x"), "?");
  EXPECT_EQ(parse_exit_code("Agent process exited (code  ): x"), std::nullopt);
  EXPECT_EQ(parse_exit_code("Agent process exited (code 1"), std::nullopt);
}

TEST(ChildTexts, TailAndRouteLines) {
  std::string long_text = "a" + std::string(3999, 'b') + "\u00e9";
  EXPECT_EQ(tail_chars(long_text), std::string(3999, 'b') + "\u00e9");
  EXPECT_EQ(tail_chars("short"), "short");

  EXPECT_EQ(read_route_model_line("provider: a\nPROVIDER: b\r\nstdout: model: c\n"),
            (RouteModel{std::string("b"), std::string("c")}));
  EXPECT_EQ(read_route_model_line("Provider:   \nmodel: " + std::string(200, 'm')),
            (RouteModel{std::nullopt, std::string(160, 'm')}));
  // The quoted diagnostics are read, not the failure text around them.
  EXPECT_EQ(read_route_model_line(
                R"J(Agent process exited (code 1): child_diagnostics_json: {"stdout":"Model: x","stderr":"stderr: provider: y"})J"),
            (RouteModel{std::string("y"), std::string("x")}));
}

TEST(RouteFailure, Sequences) {
  auto error = [](json::Value status) {
    return detail({{"kind", "model_request_error"}, {"provider", "p"}, {"model", "m"}, {"http_status", status}});
  };
  auto complete = [](std::string provider, std::string model) {
    return detail({{"kind", "model_request_complete"}, {"provider", provider}, {"model", model}});
  };
  const std::string tail =
      " Choose an available provider/model in the chat header. Check Execution Details for separate fallback "
      "failures.";
  struct Case {
    records::ChatRunEventList events;
    std::string final_text;
    std::optional<std::string> message;
  } cases[] = {
      {{}, "", std::nullopt},
      {{error(404), error(500)}, "",
       "Selected route p/m was rejected: HTTP 404 (model not found). No verified answer from the selected route was "
       "returned." + tail},
      {{error("404")}, "",
       "Selected route p/m was rejected: provider request failed. No verified answer from the selected route was "
       "returned." + tail},
      {{error(500), complete("p", "m")}, "", std::nullopt},
      {{error(500), complete("p", "m"), error(404)}, "",
       "Selected route p/m was rejected: HTTP 404 (model not found). No verified answer from the selected route was "
       "returned." + tail},
      {{complete("q", "n")}, "",
       "Selected route p/m was rejected: the selected route did not answer. Tovrin generated output using fallback "
       "q/n; that output was not returned as an answer to the selected route." + tail},
      {{error(500)}, "  Your request was not processed. Send it again if you still want me to carry it out.\n",
       "Selected route p/m was rejected: provider request failed. The fallback chain also failed to produce an "
       "answer." + tail},
      {{detail({{"kind", "model_request_error"}, {"provider", "p"}, {"model", 5}})}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto failure = classify_route_failure(c.events, "p", "m", c.final_text);
    ASSERT_EQ(failure.has_value(), c.message.has_value()) << (c.message ? *c.message : "none");
    if (failure) {
      EXPECT_EQ(failure->code, ombrel::core::ErrorCode::upstream);
      EXPECT_EQ(failure->message, *c.message);
    }
  }
}

TEST(RunCheckpoint, Golden) {
  auto checkpoint = new_run_checkpoint("work", std::nullopt, "chat-1");
  checkpoint.tokens = 99999;
  checkpoint.tool_summaries = {"read_file"};
  EXPECT_EQ(render_run_checkpoint(checkpoint), R"J({
  "changed_artifacts": [],
  "context_pressure": {
    "force_continuation_boundary": false,
    "tokens": 99999
  },
  "kind": "agent_run_checkpoint",
  "known_blockers": [],
  "last_assistant_status": null,
  "ombrel_session_id": "chat-1",
  "profile": "work",
  "runtime_model": "unknown",
  "runtime_provider": "unknown",
  "tool_summaries": [
    "read_file"
  ],
  "tovrin_session_id": null,
  "verification_completed": [],
  "verification_pending": []
})J");
  checkpoint.tokens = 100000;
  auto value = json::parse(render_run_checkpoint(checkpoint));
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["context_pressure"]["force_continuation_boundary"], true);
  checkpoint.tokens.reset();
  EXPECT_TRUE((*json::parse(render_run_checkpoint(checkpoint)))["context_pressure"].is_null());
}

TEST(NoFinalAnswer, Golden) {
  auto text = format_no_final_answer("work", "unknown", "20250101_120000_a1b2c3", std::string("20250101_000000_ffffff"),
                                     "/home/op/.tovrin/profiles/work", "Query: hi\nProvider: alpha\nModel: beta",
                                     "warn " + kKey, std::string("hi"));
  EXPECT_EQ(text.message,
            "Tovrin finished but Ombrel could not recover a final assistant response. See execution details for "
            "diagnostics.");
  auto details = json::parse(text.details);
  ASSERT_TRUE(details);
  EXPECT_EQ(text.details.find(kKey), std::string::npos);
  EXPECT_TRUE(text.details.starts_with("{\n  \"agent_id\": \"work\",\n"));
  (*details)["stderr_tail"] = "<stderr>";
  EXPECT_EQ(json::to_text(*details),
            R"J({"agent_id":"work","checkpoint":{"changed_artifacts":[],"context_pressure":null,"kind":"agent_run_checkpoint",)J"
            R"J("known_blockers":[],"last_assistant_status":null,"ombrel_session_id":"unknown","profile":"work",)J"
            R"J("runtime_model":"beta","runtime_provider":"alpha","tool_summaries":[],"tovrin_session_id":"20250101_000000_ffffff",)J"
            R"J("verification_completed":[],"verification_pending":[]},"error":"empty_tovrin_success_no_final_response",)J"
            R"J("fallback_search":{"checked":["profile sessions/*.json","profile state.db messages"],)J"
            R"J("profile_dir":"/home/op/.tovrin/profiles/work"},"ombrel_session_id":"unknown",)J"
            R"J("requested_session_id":"20250101_000000_ffffff","resolved_session_id":"20250101_120000_a1b2c3",)J"
            R"J("stderr_tail":"<stderr>","stdout_tail":"[redacted Query echo]\nProvider: alpha\nModel: beta"})J");
}
