#include "chat/texts/failure_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_failure.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::chat {
namespace {

// Stand-ins for the provider classification's readings, driven by words in
// the message so each case shows which reading it relies on.
FailureTextReads test_reads() {
  FailureTextReads reads;
  reads.provider_auth_refused = [](std::uint16_t, std::string_view m) {
    return m.find("AUTHREFUSED") != std::string_view::npos;
  };
  reads.agent_crash = [](std::string_view m) { return m.find("CRASHED") != std::string_view::npos; };
  reads.child_text = [](std::string_view m) {
    if (auto d = parse_child_diagnostics(m)) return "Agent process exited\n" + d->stderr_text;
    return std::string(m);
  };
  reads.provider_status = [](std::string_view m) -> std::optional<std::uint16_t> {
    if (m.find("provider 429") != std::string_view::npos) return 429;
    if (m.find("provider 502") != std::string_view::npos) return 502;
    return std::nullopt;
  };
  return reads;
}

std::string child_failure(int code, const std::string& out, const std::string& err) {
  return "Agent process exited (code " + std::to_string(code) + "): child_diagnostics_json: " +
         nlohmann::json{{"stdout", out}, {"stderr", err}}.dump();
}

class FailureReportTest : public ::testing::Test {
 protected:
  FailureReportTest() {
    env.set("HOME", home.str()).unset("TOVRIN_HOME");
    home.write(".tovrin/config.yaml", "model:\n  provider: ' acme '\n  default: big-1\n");
    home.write(".tovrin/profiles/coder/config.yaml", "model:\n  default: small-2\n");
    home.write(".tovrin/profiles/broken/config.yaml", "model: [unclosed\n");
  }
  FailureReport finalize(std::uint16_t status, const std::string& message, std::string agent = "kivo") {
    FailedTurn turn{agent, "chat-1", std::nullopt, status, message, &checkpoint};
    return finalize_failed_run(test::layout_from_environment(), turn, test_reads());
  }
  test::TempDir home;
  test::ScopedEnv env;
  AgentRunCheckpoint checkpoint = new_run_checkpoint("default", std::nullopt, "chat-1");
};

TEST_F(FailureReportTest, ClassifiesAndWordsEachFailure) {
  struct Case {
    std::uint16_t status;
    std::string message;
    FailureCategory category;
    bool attention;
    std::string code;
    bool retryable;
    std::string visible_part;
  };
  const std::vector<Case> cases = {
      {504, "anything", FailureCategory::agent_timeout, true, "agent_timeout", false,
       "Agent kivo failed: agent timeout; HTTP 504. Configured provider/model: acme / big-1."},
      {413, "Session not found here", FailureCategory::preflight_validation, false, "session_not_found", true,
       "preflight validation failure; HTTP 413."},
      {422, "bad field", FailureCategory::preflight_validation, false, "agent_process_failed", false,
       "Tool activity: no; preflight rejected the request before launch."},
      {404, "gone", FailureCategory::preflight_validation, false, "session_not_found", true, "; HTTP 404."},
      {502, child_failure(1, "", "APIConnectionError: Connection refused"), FailureCategory::provider_connection,
       false, "agent_process_failed", false, "provider connection failure; HTTP 502; exit code 1."},
      {502, child_failure(1, "", "401 Unauthorized AUTHREFUSED provider 429"), FailureCategory::provider_configuration,
       true, "agent_process_failed", false, "; gateway HTTP 502; provider HTTP 429; exit code 1."},
      {502, child_failure(137, "timeout in stdout only", "killed"), FailureCategory::agent_process_exit, false,
       "agent_process_failed", false, "agent process exit; HTTP 502; exit code 137."},
      {502, "Agent process exited (code 137) without diagnostics", FailureCategory::agent_process_exit, false,
       "agent_process_failed", false, "; exit code 137."},
      {502, "plain provider 502 failure CRASHED", FailureCategory::agent_run_failure, true, "agent_process_failed",
       false, "agent run failure; HTTP 502. Configured"},
      {500, "the run gave no final answer", FailureCategory::agent_run_failure, true, "agent_process_failed", false,
       "A Needs Attention handoff was opened for Kivo."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const FailureReport report = finalize(c.status, c.message);
    EXPECT_EQ(report.outcome, RunFinalizationOutcome::failed);
    EXPECT_EQ(report.category, c.category);
    EXPECT_EQ(report.attention_required, c.attention);
    EXPECT_EQ(report.handoff_agent, c.attention ? std::optional<std::string>("Kivo") : std::nullopt);
    EXPECT_NE(report.visible_text.find(c.visible_part), std::string::npos) << report.visible_text;
    EXPECT_TRUE(report.visible_text.ends_with(" Session: chat-1. Pending: verification still pending."));
    EXPECT_EQ(report.visible_text.find("A Needs Attention") != std::string::npos, c.attention);
    EXPECT_TRUE(report.diagnostics.starts_with("Agent run finalization: Failed\nfailure_classification: " +
                                               std::string(failure_category_label(c.category)) +
                                               "\nattention_required: " + (c.attention ? "true" : "false") +
                                               "\nerror_summary: "))
        << report.diagnostics;
    const ChatErrorPayload payload = map_chat_error_kind(test_support::chat_failure(c.status, c.message));
    EXPECT_EQ(payload.code, c.code);
    EXPECT_EQ(payload.retryable, c.retryable);
    EXPECT_EQ(chat_error_payload_json(payload).dump(),
              nlohmann::json({{"code", c.code}, {"message", payload.message}, {"retryable", c.retryable}}).dump());
  }
}

TEST_F(FailureReportTest, AUserStopIsACancellationWhateverTheStatus) {
  checkpoint.tovrin_session_id = "native-9";
  const FailureReport report = finalize(504, child_failure(1, "", "User Requested STOP"));
  EXPECT_EQ(report.outcome, RunFinalizationOutcome::cancelled);
  EXPECT_EQ(report.visible_text, "Cancelled by user before completion. Session: chat-1.");
  EXPECT_FALSE(report.category.has_value());
  EXPECT_FALSE(report.attention_required);
  EXPECT_EQ(report.native_session_id, "native-9");
  EXPECT_TRUE(report.diagnostics.starts_with("Agent run finalization: cancelled\n{"));
}

TEST_F(FailureReportTest, PiecesOfTheVisibleText) {
  // Route failures quote the summary of the message.
  EXPECT_EQ(finalize(502, "Selected route acme/big-1 gave no answer").visible_text,
            "Selected route acme/big-1 gave no answer No answer from the selected route was returned. Session: "
            "chat-1.");
  // Only a default model: that alone; unreadable YAML and names that are no
  // agent id give no configured route.
  EXPECT_NE(finalize(500, "x", "coder").visible_text.find(" Configured provider/model: small-2. "), std::string::npos);
  EXPECT_EQ(finalize(500, "x", "broken").visible_text.find("Configured"), std::string::npos);
  EXPECT_EQ(finalize(500, "x", "../coder").visible_text.find("Configured"), std::string::npos);

  EXPECT_NE(finalize(500, "x").visible_text.find("Native session: not observed (check Tovrin state.db before retry)."),
            std::string::npos);
  checkpoint.tovrin_session_id = "n-1";
  checkpoint.verification_pending = {"tests", "lint"};
  checkpoint.tool_summaries = {"read_file completed"};
  std::string text = finalize(500, "x").visible_text;
  EXPECT_NE(text.find("Native session: existing (n-1). Tool activity: no; only read-only tool activity was captured."),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("Pending: tests; lint.")) << text;
  checkpoint.tool_summaries = {"terminal completed"};
  EXPECT_NE(finalize(500, "x").visible_text.find("possible; shell/code"), std::string::npos);
  checkpoint.changed_artifacts = {"a.txt"};
  EXPECT_NE(finalize(500, "x").visible_text.find("yes; changed-artifact evidence exists"), std::string::npos);
}

TEST_F(FailureReportTest, ChildOutputIsRedactedWhereverItIsKept) {
  const std::string secret = "sk-ant-api03-" + std::string(40, 'Q');
  const FailureReport report =
      finalize(502, child_failure(1, "OPENAI_API_KEY=" + secret, "failed with key " + secret + " provider 502"));
  EXPECT_EQ(report.diagnostics.find(secret), std::string::npos) << report.diagnostics;
  EXPECT_EQ(report.visible_text.find(secret), std::string::npos);
  EXPECT_NE(report.diagnostics.find("raw_child_diagnostics:\n"), std::string::npos);
  EXPECT_EQ(render_process_failure(core::Error{"bad key " + secret, core::ErrorCode::invalid_input}).find(secret), std::string::npos);
}

TEST_F(FailureReportTest, TheServicesReadingsQuoteOnlyTheChildsStderr) {
  const std::string quoted = child_failure(1, "the user asked about a timeout", "boom");
  const FailedTurn timeout_in_stdout{"kivo", "chat-1", std::nullopt, 502, quoted, &checkpoint};
  const FailureReport report = finalize_failed_run(test::layout_from_environment(), timeout_in_stdout, provider_failure_reads());
  EXPECT_EQ(report.category, FailureCategory::agent_process_exit);
  // Every child that quoted its streams counts as a crash, so a human looks.
  EXPECT_TRUE(report.attention_required);

  const std::string refusal = child_failure(1, "", "Error code: 401 - invalid api key");
  const FailedTurn refused{"kivo", "chat-1", std::nullopt, 502, refusal, &checkpoint};
  const FailureReport auth = finalize_failed_run(test::layout_from_environment(), refused, provider_failure_reads());
  EXPECT_EQ(auth.category, FailureCategory::provider_configuration);
  EXPECT_TRUE(auth.attention_required);
  EXPECT_NE(auth.visible_text.find("; gateway HTTP 502; provider HTTP 401; exit code 1."), std::string::npos)
      << auth.visible_text;
}

TEST(RenderProcessFailure, FirstMatchingRuleWins) {
  const auto rejected = [](const std::string& stderr_text) {
    return "Agent process exited (code 1): child_diagnostics_json: " +
           nlohmann::json{{"stdout", ""}, {"stderr", stderr_text}}.dump();
  };
  struct Case {
    std::uint16_t status;
    std::string message;
    std::string text;
  };
  const std::string generic_exit =
      "Agent process exited before completion (code 1). Check agent profile health and sanitized Execution Details "
      "before retrying.";
  const std::vector<Case> cases = {
      {502, "Selected route x/y failed", "Selected route x/y failed"},
      {502, rejected("Error: Model 'gpt-9.1:mini' not found"),
       "Provider rejected model gpt-9.1:mini (not found). Choose an available provider/model in the chat header, or "
       "update this agent's profile config; no answer was generated."},
      {502, rejected("Model 'has space' not found"), "Provider rejected model selected model (not found). Choose an "
                                                     "available provider/model in the chat header, or update this "
                                                     "agent's profile config; no answer was generated."},
      {502, rejected("Model '" + std::string(101, 'm') + "' not found"),
       "Provider rejected model selected model (not found). Choose an available provider/model in the chat header, "
       "or update this agent's profile config; no answer was generated."},
      // Trailing text after the diagnostics object: no diagnostics.
      {502, rejected("Model 'm' not found") + " trailing", generic_exit},
      {500, "spawn: Argument list too long (os error 7)", "Failed to start agent: attachment payload too large"},
      {413, "too big", "too big"},
      {400, "", ""},
      {422, "unprocessable",
       "Agent process failed before completion. Check agent profile health and sanitized Execution Details before "
       "retrying."},
      {504, "slow", "Agent timed out before completion. Check the last liveness signal and verify any captured work "
                    "before retrying."},
      {502, rejected("boom"), generic_exit},
  };
  for (const auto& c : cases) EXPECT_EQ(render_process_failure(test_support::chat_failure(c.status, c.message)), c.text) << c.message;
}

}  // namespace
}  // namespace ombrel::chat
