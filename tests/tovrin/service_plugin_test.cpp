// The service plugin's files, and the plugin itself run by the stand-in's
// plugin host.

#include "tovrin/agent_service/service_plugin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::tovrin {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::int64_t mtime_ns(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

TEST(ServicePluginFiles, WrittenOnceThenLeftAloneAndRepaired) {
  test::TempDir home;
  const auto folder = home.path() / "plugins" / "ombrel-service";
  auto first = write_service_plugin_files(home.path());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(*first);
  EXPECT_EQ(read_text(folder / "plugin.yaml"),
            "name: ombrel-service\nversion: 1.0.0\ndescription: Ombrel's per-turn request settings (Quick "
            "Conversations, voice turns) and the voice-call session tool, for chats through the Tovrin service.\n"
            "author: Ombrel\nkind: standalone\n");
  EXPECT_EQ(read_text(folder / "__init__.py"), service_plugin_module());

  const auto manifest_time = mtime_ns(folder / "plugin.yaml");
  const auto module_time = mtime_ns(folder / "__init__.py");
  std::this_thread::sleep_for(20ms);
  auto second = write_service_plugin_files(home.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(mtime_ns(folder / "plugin.yaml"), manifest_time);
  EXPECT_EQ(mtime_ns(folder / "__init__.py"), module_time);

  // A truncated module is replaced; the manifest stays.
  const std::string module = service_plugin_module();
  std::ofstream(folder / "__init__.py", std::ios::binary | std::ios::trunc) << module.substr(0, module.size() / 2);
  auto third = write_service_plugin_files(home.path());
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(*third);
  EXPECT_EQ(read_text(folder / "__init__.py"), module);
  EXPECT_EQ(mtime_ns(folder / "plugin.yaml"), manifest_time);
}

TEST(ServicePluginFiles, FolderThatCannotBeMadeIsAnError) {
  test::TempDir home;
  home.write("plugins", "a file where the folder goes");
  EXPECT_FALSE(write_service_plugin_files(home.path()).has_value());
}

// Runs the plugin under the stand-in's plugin host with the given steps;
// one outcome per step.
class ServicePlugin : public ::testing::Test {
 protected:
  ServicePlugin() {
    state_ = dir_.path() / "state";
    std::filesystem::create_directories(state_ / "turns");
    EXPECT_TRUE(write_service_plugin_files(fake_.home().tovrin_home).has_value());
  }

  std::vector<Json> run(const Json& steps, bool with_state = true) {
    ft::Env env = fake_.env();
    if (with_state) env["OMBREL_SERVICE_STATE"] = state_.string();
    env["PYTHONPATH"] = ft::fakes_dir().string();
    const auto steps_file = dir_.write("steps.json", steps.dump());
    test::ChildProcess host(
        "/usr/bin/python3",
        {"-m", "tovrin_fake.plugin_host", "--plugin",
         (fake_.home().tovrin_home / "plugins" / "ombrel-service").string(), "--steps", "@" + steps_file.string()},
        env);
    auto status = host.wait(60s);
    EXPECT_TRUE(status.has_value()) << host.err();
    std::vector<Json> out;
    std::istringstream lines(host.out());
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    EXPECT_EQ(out.size(), steps.size()) << host.err();
    return out;
  }

  void turn(const std::string& session, Json body) {
    if (!body.contains("expires")) body["expires"] = 4'000'000'000;
    std::ofstream(state_ / "turns" / (session + ".json")) << body.dump();
  }

  static Json rewrite(const std::string& session, Json request) {
    return {{"middleware", "llm_request"}, {"kwargs", {{"request", std::move(request)}, {"session_id", session}}}};
  }

  ft::FakeTovrin fake_;
  test::TempDir dir_;
  std::filesystem::path state_;
};

TEST_F(ServicePlugin, RegistersOnlyAsTheService) {
  auto without = run(Json::array({{{"registered", true}}}), false);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0]["result"]["tools"], Json::object());
  EXPECT_EQ(without[0]["result"]["middleware"], Json::array());

  auto with = run(Json::array({{{"registered", true}}, {{"check", "ombrel_sessions"}}}));
  ASSERT_EQ(with.size(), 2u);
  const Json& tool = with[0]["result"]["tools"]["ombrel_sessions"];
  EXPECT_EQ(tool["toolset"], "ombrel_voice");
  EXPECT_EQ(tool["description"], "Read and coordinate Ombrel sessions during this consented voice call.");
  EXPECT_EQ(tool["schema"]["parameters"]["required"], Json::array({"op"}));
  EXPECT_EQ(tool["schema"]["parameters"]["additionalProperties"], false);
  EXPECT_EQ(tool["schema"]["parameters"]["properties"]["offset"]["minimum"], 0);
  EXPECT_EQ(with[0]["result"]["middleware"], Json::array({"llm_request"}));
  EXPECT_EQ(with[1]["result"], false);  // no turn holds a voice grant

  turn("v1", {{"voice", {{"url", "http://127.0.0.1:9/x"}, {"grant", "g"}}}});
  EXPECT_EQ(run(Json::array({{{"check", "ombrel_sessions"}}}))[0]["result"], true);
}

TEST_F(ServicePlugin, GuidancePlacementAndHiddenTools) {
  const std::string guidance =
      "Quick Conversations preference for this request only: Give concise, direct answers. For conversational "
      "prompts that can be answered from the available context, avoid unnecessary tools, research, planning, and "
      "delegation. When the user explicitly asks for tools, browsing, research, coding, files, attachments, or "
      "delegation, or a tool is needed for an accurate answer or to complete their request, use the necessary "
      "tools and complete the work. Preserve slash-command and skill instructions. This preference does not "
      "restrict tool availability or authorize skipping required work.";
  turn("quick", {{"quick", true}});
  turn("noted", {{"quick", true}, {"note", "Short please."}});
  turn("hider", {{"hide_tools", {"web", 3}}, {"voice", {{"url", "http://127.0.0.1:9/x"}, {"grant", "g"}}}});
  turn("texty", {{"quick", "true"}});
  turn("old", {{"quick", true}, {"expires", 1}});
  turn("noexp", {{"quick", true}, {"expires", nullptr}});
  turn(".hidden", {{"quick", true}});

  const Json voice_tool = {{"type", "function"}, {"function", {{"name", "ombrel_sessions"}}}};
  const Json web_tool = {{"name", "web"}};
  struct Case {
    std::string name;
    std::string session;
    Json request;
    Json expected;  // the middleware's result: null, or {request, reason}
  };
  const std::vector<Case> cases = {
      {"no turn, no tools", "none", {{"messages", Json::array()}}, nullptr},
      {"no turn, voice tool", "none", {{"tools", {voice_tool, web_tool}}},
       {{"request", {{"tools", {web_tool}}}}, {"reason", "hidden_tools"}}},
      {"voice grant keeps the voice tool", "hider", {{"tools", {voice_tool, web_tool}}},
       {{"request", {{"tools", {voice_tool}}}}, {"reason", "hidden_tools"}}},
      {"instructions null", "quick", {{"instructions", nullptr}}, {{"instructions", "GUIDANCE"}}},
      {"instructions text", "quick", {{"instructions", "Be kind."}}, {{"instructions", "Be kind.\n\nGUIDANCE"}}},
      {"instructions number", "quick", {{"instructions", 3}}, nullptr},
      {"system text", "quick", {{"system", "Sys"}}, {{"system", "Sys\n\nGUIDANCE"}}},
      {"system list", "quick", {{"system", {{{"type", "text"}, {"text", "a"}}}}},
       {{"system", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "GUIDANCE"}}}}}},
      {"system number", "quick", {{"system", 5}}, nullptr},
      {"bedrock", "quick", {{"__bedrock_converse__", true}, {"system", "x"}}, nullptr},
      {"bedrock empty", "quick", {{"__bedrock_converse__", true}},
       {{"__bedrock_converse__", true}, {"system", {{{"text", "GUIDANCE"}}}}}},
      {"messages", "quick", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}},
       {{"messages", {{{"role", "system"}, {"content", "GUIDANCE"}}, {{"role", "user"}, {"content", "hi"}}}}}},
      {"input text", "quick", {{"input", "hi"}}, {{"input", "hi"}, {"instructions", "GUIDANCE"}}},
      {"nothing to place on", "quick", {{"prompt", "hi"}}, nullptr},
      {"note appended", "noted", {{"input", Json::array()}},
       {{"input", Json::array()}, {"instructions", "GUIDANCE\n\nShort please."}}},
      {"quick as text", "texty", {{"input", "hi"}}, nullptr},
      {"expired turn", "old", {{"input", "hi"}}, nullptr},
      {"turn without expiry", "noexp", {{"input", "hi"}}, nullptr},
      {"dot session never read", ".hidden", {{"input", "hi"}}, nullptr},
      {"slash session never read", "turns/../quick", {{"input", "hi"}}, nullptr},
      {"both changes", "quick", {{"tools", {voice_tool}}, {"input", "hi"}},
       {{"request", {{"tools", Json::array()}, {"input", "hi"}, {"instructions", "GUIDANCE"}}},
        {"reason", "hidden_tools,quick_conversations"}}},
  };
  Json steps = Json::array();
  for (const auto& c : cases) steps.push_back(rewrite(c.session, c.request));
  steps.push_back({{"middleware", "llm_request"}, {"kwargs", {{"request", "not a mapping"}, {"session_id", "quick"}}}});
  auto out = run(steps);
  ASSERT_EQ(out.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_TRUE(out[i]["ok"].get<bool>()) << c.name << out[i].dump();
    const Json result = out[i]["result"][0];
    if (c.expected.is_null()) {
      EXPECT_TRUE(result.is_null()) << c.name << ": " << result.dump();
      continue;
    }
    ASSERT_TRUE(result.is_object()) << c.name;
    EXPECT_EQ(result["source"], "ombrel") << c.name;
    Json expected = c.expected.contains("reason") ? c.expected
                                                  : Json{{"request", c.expected}, {"reason", "quick_conversations"}};
    // The guidance is long: the expectations hold a stand-in for it.
    std::string got = result.dump();
    for (auto pos = got.find(guidance); pos != std::string::npos; pos = got.find(guidance)) {
      got.replace(pos, guidance.size(), "GUIDANCE");
    }
    Json normalised = Json::parse(got);
    EXPECT_EQ(normalised["request"], expected["request"]) << c.name;
    EXPECT_EQ(normalised["reason"], expected["reason"]) << c.name;
  }
  EXPECT_TRUE(out.back()["result"][0].is_null());

  const Json last = Json::parse(read_text(state_ / "last-applied.json"));
  EXPECT_EQ(last["session_id"], "quick");
  EXPECT_EQ(last["reasons"], Json::array({"hidden_tools", "quick_conversations"}));
  EXPECT_TRUE(last["at"].is_number_float());
}

TEST_F(ServicePlugin, VoiceActionAgainstALoopbackReceiver) {
  ft::PlatformServer server(fake_.home(), "local");
  const std::string base = server.url();
  auto http_rule = [](const std::string& id, const std::string& path, Json effect) {
    return Json{{"id", id}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", std::move(effect)}};
  };
  ft::set_rules(fake_.home(),
                Json::array({http_rule("same", "/same", {{"body_json", {{"request_id", "call-1"}, {"ok", true}}}}),
                             http_rule("other", "/other", {{"body_json", {{"request_id", "zzz"}, {"ok", true}}}}),
                             http_rule("none", "/none", {{"body_json", {{"ok", true}, {"n", 1}}}}),
                             http_rule("big", "/big", {{"body", std::string(70000, ' ') + "{}"}}),
                             http_rule("bad", "/bad", {{"status", 403}, {"body_json", {{"ok", false}}}}),
                             http_rule("redir", "/redir", {{"redirect", base + "/same"}})}));
  auto grant = [&](const std::string& session, const std::string& url) {
    turn(session, {{"voice", {{"url", url}, {"grant", "g-" + session}}}});
  };
  grant("same", base + "/same");
  grant("other", base + "/other");
  grant("none", base + "/none");
  grant("big", base + "/big");
  grant("bad", base + "/bad");
  grant("redir", base + "/redir");
  grant("remote", "http://192.0.2.1:9/api/voice/service-action");
  grant("https", "https://127.0.0.1:9/x");
  turn("empty", {{"voice", {{"url", base + "/same"}, {"grant", ""}}}});

  const std::string unavailable = R"({"ok": false, "error": "Voice control channel unavailable; do not retry mutations blindly"})";
  struct Case {
    std::string session;
    Json args;
    std::optional<std::string> call_id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"same", {{"op", "status"}, {"session_id", "s9"}}, "call-1", R"({"ok": true, "request_id": "call-1"})"},
      {"other", {{"op", "list"}}, "call-2", R"({"ok": false, "error": "Voice control reply does not match request"})"},
      {"none", {{"op", "list"}}, std::nullopt, R"({"n": 1, "ok": true})"},
      {"big", {{"op", "list"}}, "c", unavailable},
      {"bad", {{"op", "list"}}, "c", unavailable},
      {"redir", {{"op", "list"}}, "c", unavailable},
      {"remote", {{"op", "list"}}, "c", unavailable},
      {"https", {{"op", "list"}}, "c", unavailable},
      {"empty", {{"op", "list"}}, "c", R"({"ok": false, "error": "No active voice control grant"})"},
      {"nobody", {{"op", "list"}}, "c", R"({"ok": false, "error": "No active voice control grant"})"},
      {"same", {{"op", "send"}, {"content", std::string(70000, 'x')}}, "c",
       R"({"ok": false, "error": "Voice control request too large"})"},
  };
  Json steps = Json::array();
  for (const auto& c : cases) {
    Json kwargs = {{"session_id", c.session}};
    if (c.call_id) kwargs["tool_call_id"] = *c.call_id;
    steps.push_back({{"tool", "ombrel_sessions"}, {"args", c.args}, {"kwargs", kwargs}});
  }
  auto out = run(steps);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out[i]["result"], cases[i].expected) << cases[i].session << " " << out[i].dump();
  }

  // What reached the receiver: compact JSON with the request id, the grant header.
  auto requests = ft::read_calls(fake_.home(), "http");
  std::vector<Json> posted;
  for (const auto& r : requests) {
    if (r["details"].value("path", "") == "/same") posted.push_back(r["details"]);
  }
  ASSERT_GE(posted.size(), 1u);
  EXPECT_EQ(posted[0]["method"], "POST");
  EXPECT_EQ(posted[0]["body"], R"({"op":"status","session_id":"s9","request_id":"call-1"})");
  std::string grant_header;
  for (const auto& pair : posted[0]["headers"]) {
    std::string name = pair[0].get<std::string>();
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "x-ombrel-voice-grant") grant_header = pair[1].get<std::string>();
  }
  EXPECT_EQ(grant_header, "g-same");
  // The redirect was not followed: /same was posted to once only.
  EXPECT_EQ(posted.size(), 1u);
  bool none_had_uuid = false;
  for (const auto& r : requests) {
    if (r["details"].value("path", "") != "/none") continue;
    const Json body = Json::parse(r["details"]["body"].get<std::string>());
    none_had_uuid = body["request_id"].get<std::string>().size() == 36;
  }
  EXPECT_TRUE(none_had_uuid);
}

}  // namespace
}  // namespace ombrel::tovrin
