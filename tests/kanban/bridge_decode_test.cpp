#include "kanban/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ombrel::kanban {
namespace {

core::process::RunOutput output(std::string out, std::string err = {}, int raw_status = 0) {
  core::process::RunOutput o;
  o.stdout_bytes = std::move(out);
  o.stderr_bytes = std::move(err);
  o.status.raw = raw_status;
  return o;
}

// The reply a route gives for the child's output: the value, or the
// message and status it maps to.
struct Answer {
  std::optional<nlohmann::json> value;
  std::string message;
  std::uint16_t status = 0;
};

Answer answer_for(const core::process::RunOutput& o) {
  auto decoded = decode_kanban_bridge_output(o);
  if (decoded) return {*decoded, {}, 200};
  auto [message, status] = kanban_bridge_error_response(decoded.error());
  return {std::nullopt, message, status};
}

TEST(KanbanBridgeDecode, OutputTable) {
  struct Case {
    std::string name;
    std::string out, err;
    int raw_status;
    std::optional<nlohmann::json> value;
    std::string message;
    std::uint16_t status;
  };
  const std::string unknown = "kanban bridge failed: bridge_error: unknown bridge error";
  const std::vector<Case> cases = {
      {"success without value", R"({"ok": true})", "", 0, nlohmann::json(nullptr), "", 200},
      {"success in blank lines", "\n\n  {\"ok\": true, \"value\": {\"b\": 1, \"a\": [2]}}  \n\n", "", 0,
       nlohmann::json({{"a", {2}}, {"b", 1}}), "", 200},
      {"success after a non-zero exit", R"({"ok": true, "value": 7})", "", 3 << 8, nlohmann::json(7), "", 200},
      {"ok as a string", R"({"ok": "true", "value": 1})", "", 0, std::nullopt, unknown, 502},
      {"ok as a number", R"({"ok": 1})", "", 0, std::nullopt, unknown, 502},
      {"empty object", "{}", "", 0, std::nullopt, unknown, 502},
      {"array", "[1, 2]", "", 0, std::nullopt, unknown, 502},
      {"string", "\"ok\"", "", 0, std::nullopt, unknown, 502},
      {"number", "42", "", 0, std::nullopt, unknown, 502},
      {"refusal with a number code", R"({"ok": false, "code": 7, "error": "boom"})", "", 0, std::nullopt,
       "kanban bridge failed: bridge_error: boom", 502},
      {"refusal after exit 0 with a string error only", R"({"ok": false, "error": "no"})", "", 0, std::nullopt,
       "kanban bridge failed: bridge_error: no", 502},
      {"not found", R"({"ok": false, "code": "not_found", "error": "task t9 not found"})", "", 0, std::nullopt,
       "kanban bridge failed: not_found: task t9 not found", 404},
      {"bad request", R"({"ok": false, "code": "bad_request", "error": "unknown op: x"})", "", 0, std::nullopt,
       "kanban bridge failed: bad_request: unknown op: x", 400},
      {"dependency blocked", R"({"ok": false, "code": "dependency_blocked", "error": "x"})", "", 0, std::nullopt,
       "kanban bridge failed: dependency_blocked: x", 409},
      {"running claim owned", R"({"ok": false, "code": "running_claim_owned", "error": "x"})", "", 0,
       std::nullopt, "kanban bridge failed: running_claim_owned: x", 409},
      {"invalid transition", R"({"ok": false, "code": "invalid_transition", "error": "x"})", "", 0,
       std::nullopt, "kanban bridge failed: invalid_transition: x", 409},
      {"drift", R"({"ok": false, "code": "private_api_drift", "error": "x"})", "", 0, std::nullopt,
       "kanban bridge failed: private_api_drift: x", 502},
      {"two codes: the first in table order wins", R"({"ok": false, "code": "not_found", "error": "bad_request: y"})",
       "", 0, std::nullopt, "kanban bridge failed: not_found: bad_request: y", 400},
      {"empty output", "  \n ", "Traceback: boom\n", 0, std::nullopt,
       "kanban bridge failed: empty bridge output; status=exit status: 0; stderr=Traceback: boom\n", 502},
      {"empty output after a signal", "", "", 9, std::nullopt,
       "kanban bridge failed: empty bridge output; status=signal: 9 (SIGKILL); stderr=", 502},
      {"code substring on stderr of an empty output", "", "not_found: gone", 1 << 8, std::nullopt,
       "kanban bridge failed: empty bridge output; status=exit status: 1; stderr=not_found: gone", 404},
      {"two values", "{\"ok\": true}\n{\"ok\": true}\n", "warn", 0, std::nullopt,
       "failed to decode kanban bridge response: trailing characters at line 2 column 1; "
       "stdout={\"ok\": true}\n{\"ok\": true}\n; stderr=warn",
       502},
      {"decode carrying a code", "invalid_transition: no\n{\"ok\": true}", "", 0, std::nullopt,
       "failed to decode kanban bridge response: expected value at line 1 column 1; "
       "stdout=invalid_transition: no\n{\"ok\": true}; stderr=",
       409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = answer_for(output(c.out, c.err, c.raw_status));
    EXPECT_EQ(a.status, c.status) << a.message;
    if (c.value) {
      ASSERT_TRUE(a.value);
      EXPECT_EQ(*a.value, *c.value);
    } else {
      EXPECT_EQ(a.message, c.message);
    }
  }
}

TEST(KanbanBridgeDecode, InvalidUtf8BecomesReplacementCharacters) {
  Answer a = answer_for(output("{\"ok\": true, \"value\": \"a\xff" "b\"}"));
  ASSERT_TRUE(a.value);
  EXPECT_EQ(*a.value, "a\xEF\xBF\xBD" "b");
}

TEST(KanbanBridgeDecode, SecretsAreMaskedInFailureTexts) {
  const std::string secret = "sk-proj-4f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c";
  // Only stderr is redacted in the empty-output text, and the whole text of
  // the others; the value of a success passes the display sanitiser.
  for (auto o : {output("", "OPENAI_API_KEY=" + secret + "\n"), output("oops", "api_key=" + secret),
                 output(R"({"ok": false, "code": "x", "error": "api_key=)" + secret + R"("})")}) {
    Answer a = answer_for(o);
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.message.find(secret), std::string::npos) << a.message;
  }
  Answer ok = answer_for(output(R"({"ok": true, "value": {"api_key": ")" + secret + R"(", "note": "fine"}})"));
  ASSERT_TRUE(ok.value);
  EXPECT_EQ((*ok.value)["note"], "fine");
  EXPECT_EQ(ok.value->dump().find(secret), std::string::npos);
}

TEST(KanbanBridgeErrorResponse, PrefixesByKind) {
  using Kind = KanbanBridgeError::Kind;
  EXPECT_EQ(kanban_bridge_error_response({Kind::kSpawn, "Broken pipe (os error 32)"}),
            std::make_pair(std::string("failed to spawn Python kanban bridge: Broken pipe (os error 32)"),
                           std::uint16_t{502}));
  EXPECT_EQ(kanban_bridge_error_response({Kind::kFailed, "Tovrin bridge Python runtime missing"}),
            std::make_pair(std::string("kanban bridge failed: Tovrin bridge Python runtime missing"),
                           std::uint16_t{502}));
  EXPECT_EQ(kanban_bridge_error_response({Kind::kDecode, "x; stdout=dependency_blocked: a; stderr="}).second, 409);
}

TEST(KanbanBridgeReply, ValueOrMappedError) {
  auto ok = kanban_bridge_reply(nlohmann::json({{"z", 1}, {"a", nullptr}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.buffered_body(), R"({"a":null,"z":1})");
  auto refused = kanban_bridge_reply(std::unexpected(KanbanBridgeError{KanbanBridgeError::Kind::kFailed,
                                                                        "not_found: task t1 not found"}));
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.buffered_body(), R"({"error":"kanban bridge failed: not_found: task t1 not found"})");
}

}  // namespace
}  // namespace ombrel::kanban
