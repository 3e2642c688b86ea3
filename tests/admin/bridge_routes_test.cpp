// The configuration editor and connector routes, through the real ops
// bridge script against the stand-in's platform modules.

#include "admin/cli/bridge_routes.hpp"

#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "core/time/time.hpp"

namespace ombrel::admin {
namespace {

using testing::AdminServer;
using testing::Json;
using testing::module_rule;
namespace ft = testing::ft;

Json raise_rule(const std::string& id, const std::string& module, const std::string& function,
                const std::string& type, const std::string& message) {
  return module_rule(id, module, {{"function", function}, {"event", "call"}},
                     {{"raise", {{"type", type}, {"message", message}}}});
}

Json return_rule(const std::string& id, const std::string& module, const std::string& function, Json value) {
  return module_rule(id, module, {{"function", function}, {"event", "call"}}, {{"return", std::move(value)}});
}

// The "connectors" argument of every connect call the tool saw, in order.
std::vector<Json> connect_calls(const AdminServer& s) {
  std::vector<Json> out;
  for (const auto& call : ft::module_calls(s.platform.home(), "tools.connectors.tool", "manage_connections")) {
    const Json& args = call["args"];
    if (!args.empty() && args[0].value("action", "") != "status") out.push_back(args[0]);
  }
  return out;
}

TEST(ConfigEditorReply, ReshapesTheBridgeValue) {
  struct Case {
    const char* name;
    Json value;
    Json fields;
    std::uint64_t count;
    Json categories;
  };
  const std::vector<Case> cases = {
      {"no fields", Json::object(), Json::array(), 0, Json::array()},
      {"fields as object", {{"fields", {{"a", 1}}}}, {{"a", 1}}, 0, Json::array()},
      {"mixed categories", {{"fields", {{{"key", "a"}}, {{"key", "b"}}}}, {"categories", {"x", 1, nullptr, "y"}}},
       {{{"key", "a"}}, {{"key", "b"}}}, 2, {"x", "y"}},
      {"not an object", Json::array({1}), Json::array(), 0, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Json::parse(config_editor_list_text(c.value, "2026-01-01T00:00:00+00:00"));
    EXPECT_EQ(reply.dump(), Json({{"schema_version", "ombrel.config-editor.v1"},
                                  {"generated_at", "2026-01-01T00:00:00+00:00"},
                                  {"field_count", c.count},
                                  {"categories", c.categories},
                                  {"fields", c.fields},
                                  {"diagnostics", Json::array()}})
                                .dump());
  }
  // Member order as written.
  const std::string text = config_editor_list_text({{"extra", 1}}, "t");
  EXPECT_EQ(text, R"({"schema_version":"ombrel.config-editor.v1","generated_at":"t","field_count":0,)"
                  R"("categories":[],"fields":[],"diagnostics":[]})");
}

TEST(ConnectorsReply, ReasonsAndFailureClasses) {
  using Outcome = std::expected<Json, tovrin::OpsBridgeError>;
  auto failure = [](std::string code) {
    return Outcome(std::unexpected(tovrin::OpsBridgeError{"went wrong", std::move(code), 502}));
  };
  struct Case {
    const char* name;
    Outcome outcome;
    bool available;
    Json connectors;
    std::optional<std::string> reason;
    Json diagnostics;
  };
  const Json diag = {"connector bridge failed: went wrong"};
  const std::vector<Case> cases = {
      {"available with a reason", Json{{"available", true}, {"connectors", {1}}, {"reason", "x"}}, true, {1},
       std::nullopt, Json::array()},
      {"unavailable without reason", Json{{"available", false}}, false, Json::array(), std::nullopt, Json::array()},
      {"unavailable, empty reason", Json{{"available", false}, {"reason", ""}}, false, Json::array(), "",
       Json::array()},
      {"available as text", Json{{"available", "true"}, {"reason", "r"}}, false, Json::array(), "r", Json::array()},
      {"connectors not an array", Json{{"available", true}, {"connectors", {{"a", 1}}}}, true, {{"a", 1}},
       std::nullopt, Json::array()},
      {"not an object", Json("x"), false, Json::array(), std::nullopt, Json::array()},
      {"no bridge", failure("no_bridge"), false, Json::array(), "bridge_unavailable", diag},
      {"unsupported", failure("unsupported"), false, Json::array(), "unsupported_release", diag},
      {"upstream", failure("upstream_error"), false, Json::array(), "upstream_refusal", diag},
      {"connect failed", failure("connect_failed"), false, Json::array(), "upstream_refusal", diag},
      {"invalid", failure("invalid_response"), false, Json::array(), "upstream_refusal", diag},
      {"timeout", failure("bridge_error"), false, Json::array(), "bridge_failure", diag},
      {"refused", failure("refused"), false, Json::array(), "bridge_failure", diag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Json::parse(connectors_list_text(c.outcome, "t"));
    EXPECT_EQ(reply["schema_version"], "ombrel.connectors.v1");
    EXPECT_EQ(reply["available"], c.available);
    EXPECT_EQ(reply["connectors"], c.connectors);
    EXPECT_EQ(reply.contains("unavailable_reason"), c.reason.has_value());
    if (c.reason) EXPECT_EQ(reply["unavailable_reason"], *c.reason);
    EXPECT_EQ(reply["diagnostics"], c.diagnostics);
  }
}

TEST(ConfigEditorRoutes, ListAndSaveThroughTheBridge) {
  AdminServer s;
  s.put(s.tovrin_dir() / "config.yaml", "terminal:\n  cwd: /srv/work\nmodel:\n  default: m1\n");
  auto listed = s.ok("GET", "/api/tovrin/config/editor");
  ASSERT_FALSE(listed.is_null());
  EXPECT_EQ(listed["schema_version"], "ombrel.config-editor.v1");
  EXPECT_TRUE(core::parse_rfc3339(listed["generated_at"].get<std::string>()));
  EXPECT_EQ(listed["field_count"], listed["fields"].size());
  EXPECT_EQ(listed["diagnostics"], Json::array());
  for (const auto& f : listed["fields"]) {
    if (f["key"] == "terminal.cwd") {
      EXPECT_EQ(f["path_value"], true);
      EXPECT_FALSE(f.contains("value"));
    }
    if (f["key"] == "model.default") EXPECT_EQ(f["value"], "m1");
  }

  struct Case {
    const char* name;
    Json body;
    std::string expected;  // "200 <key>" or "<status> <message>"
  };
  const std::string key256(256, 'k');
  const std::vector<Case> cases = {
      {"trimmed key", {{"key", "  model.default \t"}, {"value", "m2"}}, "200 model.default"},
      {"fractional number", {{"key", "agent.max_turns"}, {"value", 2.5}}, "200 agent.max_turns"},
      {"empty text", {{"key", "terminal.cwd"}, {"value", ""}}, "200 terminal.cwd"},
      {"null value reaches the bridge", {{"key", "model.default"}, {"value", nullptr}},
       "400 'model.default' should be a string"},
      {"boolean for a number", {{"key", "agent.max_turns"}, {"value", true}}, "400 'agent.max_turns' should be a number"},
      {"home path", {{"key", "terminal.cwd"}, {"value", "~/x"}}, "400 absolute filesystem paths are not writable from Ombrel"},
      {"underscore key", {{"key", "_internal"}, {"value", "x"}}, "400 key must be a non-empty config path"},
      {"256-byte key reaches the bridge", {{"key", key256}, {"value", "x"}},
       "400 '" + key256 + "' is not a declared Tovrin config key"},
      {"257-byte key", {{"key", key256 + "k"}, {"value", "x"}}, "400 key must be a non-empty Tovrin config path"},
      {"blank key", {{"key", " "}, {"value", "x"}}, "400 key must be a non-empty Tovrin config path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.call("POST", "/api/tovrin/config/editor", c.body.dump());
    auto body = Json::parse(r.body, nullptr, false);
    if (r.status == 200) {
      EXPECT_EQ(body["schema_version"], "ombrel.config-editor.v1");
      EXPECT_EQ(body["saved"], true);
      EXPECT_EQ(std::to_string(r.status) + " " + body["key"].get<std::string>(), c.expected);
    } else {
      EXPECT_EQ(std::to_string(r.status) + " " + body.value("error", r.body), c.expected);
    }
  }
  const auto saves = ft::module_calls(s.platform.home(), "tovrin_cli.config", "save_config");
  ASSERT_FALSE(saves.empty());
  EXPECT_EQ(saves.back()["args"][0]["terminal"]["cwd"], "");
  EXPECT_EQ(saves.back()["kwargs"]["strip_defaults"], false);

  // A missing body member, and a malformed body from another origin, are the reader's.
  EXPECT_EQ(s.call("POST", "/api/tovrin/config/editor", R"({"key": "model.default"})").status, 422);
  EXPECT_EQ(s.call("POST", "/api/tovrin/config/editor", "{", {{"origin", "https://evil.example"}}).status, 415);
  EXPECT_EQ(s.call("POST", "/api/tovrin/config/editor", "{",
                   {{"origin", "https://evil.example"}, {"content-type", "application/json"}})
                .status,
            400);
  EXPECT_EQ(s.call("GET", "/api/tovrin/config/editor", "", {}).status, 403);
}

TEST(ConfigEditorRoutes, PlatformFailures) {
  AdminServer s;
  const std::string schema_gone =
      "501 the installed Tovrin Agent does not expose the config schema (tovrin_cli.web_server_config)";
  s.rules(Json::array(
      {module_rule("gone", "tovrin_cli.web_server_config", {{"event", "import"}}, {{"missing", true}})}));
  EXPECT_EQ(s.refusal("GET", "/api/tovrin/config/editor"), schema_gone);
  EXPECT_EQ(s.refusal("POST", "/api/tovrin/config/editor", {{"key", "model.default"}, {"value", "x"}}), schema_gone);

  struct Case {
    const char* name;
    Json rule;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"writer refuses a value", raise_rule("v", "tovrin_cli.config", "save_config", "ValueError", "bad value"),
       "400 bad value"},
      {"writer lacks permission",
       raise_rule("p", "tovrin_cli.config", "save_config", "PermissionError", "read-only home"), "409 read-only home"},
      {"raw config not a mapping", return_rule("l", "tovrin_cli.config", "read_raw_config", Json::array({1})),
       "502 the installed Tovrin Agent returned a non-mapping config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.rules(Json::array({c.rule}));
    EXPECT_EQ(s.refusal("POST", "/api/tovrin/config/editor", {{"key", "model.default"}, {"value", "x"}}), c.expected);
  }
  s.rules(Json::array({raise_rule("r", "tovrin_cli.config", "save_config", "RuntimeError", "boom")}));
  EXPECT_EQ(s.refusal("POST", "/api/tovrin/config/editor", {{"key", "model.default"}, {"value", "x"}}).substr(0, 26),
            "502 empty ops bridge outpu");

  AdminServer none({}, false);
  EXPECT_EQ(none.refusal("GET", "/api/tovrin/config/editor"),
            "501 no Tovrin Agent source checkout resolved for the ops bridge");
}

TEST(ConnectorRoutes, ListDegradesToReasons) {
  AdminServer s;
  auto listed = s.ok("GET", "/api/connectors");
  ASSERT_FALSE(listed.is_null());
  EXPECT_EQ(listed["available"], true);
  EXPECT_EQ(listed["connectors"][0]["slug"], "fake-mail");
  EXPECT_FALSE(listed.contains("unavailable_reason"));
  EXPECT_EQ(listed["diagnostics"], Json::array());

  struct Case {
    const char* name;
    Json rules;
    std::string reason;
    bool diagnostic;
  };
  const std::vector<Case> cases = {
      {"switched off", Json::array({return_rule("off", "tools.connectors.gateway.config", "connectors_available", false)}),
       "connectors_disabled", false},
      {"no tool",
       Json::array({module_rule("a", "tools.connectors.tool", {{"event", "import"}}, {{"missing", true}}),
                    module_rule("b", "tools.connections_tool", {{"event", "import"}}, {{"missing", true}})}),
       "unsupported_release", false},
      {"upstream error",
       Json::array({return_rule("e", "tools.connectors.tool", "manage_connections", R"({"error": "token expired"})")}),
       "upstream_refusal", true},
      {"invalid status",
       Json::array({return_rule("i", "tools.connectors.tool", "manage_connections", Json{{"connectors", "x"}})}),
       "upstream_refusal", true},
      {"tool raises",
       Json::array({raise_rule("r", "tools.connectors.tool", "manage_connections", "RuntimeError", "down")}),
       "bridge_failure", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.rules(c.rules);
    auto reply = s.ok("GET", "/api/connectors");
    EXPECT_EQ(reply["available"], false);
    EXPECT_EQ(reply["connectors"], Json::array());
    EXPECT_EQ(reply["unavailable_reason"], c.reason);
    EXPECT_EQ(reply["diagnostics"].size(), c.diagnostic ? 1u : 0u);
    if (c.diagnostic) EXPECT_TRUE(reply["diagnostics"][0].get<std::string>().starts_with("connector bridge failed: "));
  }

  AdminServer none({}, false);
  auto unavailable = none.ok("GET", "/api/connectors");
  EXPECT_EQ(unavailable["unavailable_reason"], "bridge_unavailable");
  EXPECT_EQ(unavailable["diagnostics"],
            Json({"connector bridge failed: no Tovrin Agent source checkout resolved for the ops bridge"}));
  EXPECT_EQ(none.call("GET", "/api/connectors", "", {}).status, 403);
}

TEST(ConnectorRoutes, ConnectChecksSlugsAndPassesThemUntrimmed) {
  AdminServer s;
  const std::string count_refusal = "400 connectors must name between 1 and 25 slugs";
  const std::string slug_refusal = "400 connector slugs must be non-empty safe text without path separators";
  struct Case {
    const char* name;
    Json slugs;
    std::string expected;  // "" for 200
  };
  const Json twenty_five = std::vector<std::string>(25, "s");
  const Json twenty_six = std::vector<std::string>(26, "s");
  const std::vector<Case> cases = {
      {"none", Json::array(), count_refusal},
      {"26", twenty_six, count_refusal},
      {"25", twenty_five, ""},
      {"120 bytes", {std::string(120, 'a')}, ""},
      {"121 bytes", {std::string(121, 'a')}, slug_refusal},
      {"122 bytes with spaces", {"  " + std::string(118, 'a') + "  "}, slug_refusal},
      {"slash", {"a/b"}, slug_refusal},
      {"blank", {"ok", " \t "}, slug_refusal},
      {"backslash", {"a\\b"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.call("POST", "/api/connectors/connect", Json{{"slugs", c.slugs}}.dump());
    if (c.expected.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(std::to_string(r.status) + " " + Json::parse(r.body)["error"].get<std::string>(), c.expected);
    }
  }
  const auto seen = connect_calls(s);
  ASSERT_EQ(seen.size(), 3u);  // only the accepted requests reached the tool
  EXPECT_EQ(seen[2]["connectors"], Json({"a\\b"}));

  auto reply = s.ok("POST", "/api/connectors/connect", {{"slugs", {" fake-mail "}}});
  EXPECT_EQ(reply["schema_version"], "ombrel.connectors.v1");
  EXPECT_EQ(reply["result"]["action"], "connect");
  EXPECT_EQ(reply["result"]["connectors"], Json({"fake-mail"}));  // the bridge trims
  const auto requests = ft::read_calls(s.platform.home(), "interp", "exiting");
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().dump().find("\\\" fake-mail \\\""), std::string::npos) << "sent untrimmed";
  reply = s.ok("POST", "/api/connectors/connect", {{"slugs", {"fake-mail"}}, {"reconnect", true}});
  EXPECT_EQ(reply["result"]["action"], "reconnect");
  reply = s.ok("POST", "/api/connectors/connect", {{"slugs", {"fake-mail"}}, {"reconnect", nullptr}});
  EXPECT_EQ(reply["result"]["action"], "connect");

  s.rules(Json::array({return_rule("err", "tools.connectors.tool", "manage_connections", Json{{"error", "denied"}})}));
  EXPECT_EQ(s.refusal("POST", "/api/connectors/connect", {{"slugs", {"fake-mail"}}}), "409 denied");
  s.rules(Json::array({return_rule("off", "tools.connectors.gateway.config", "connectors_available", false)}));
  EXPECT_EQ(s.refusal("POST", "/api/connectors/connect", {{"slugs", {"fake-mail"}}}),
            "501 connectors are not supported by the installed Tovrin Agent");
  EXPECT_EQ(s.call("POST", "/api/connectors/connect", R"({"reconnect": true})").status, 422);
  EXPECT_EQ(s.call("POST", "/api/connectors/connect", R"({"slugs": ["a"]})",
                   {{"content-type", "application/json"}})
                .status,
            403);
}

}  // namespace
}  // namespace ombrel::admin
