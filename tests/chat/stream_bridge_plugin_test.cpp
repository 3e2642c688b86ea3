// The stream-bridge plugin under the stand-in's plugin host: reasoning lines,
// the voice tool over a real socket pair, and the Quick Conversations
// guidance of the run's own session.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "chat/launch/reasoning_bridge.hpp"
#include "core/process/run.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::chat {
namespace {

namespace ft = test::fake_tovrin;
namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kGuidance =
    "Quick Conversations preference for this request only: Give concise, direct answers. For conversational "
    "prompts that can be answered from the available context, avoid unnecessary tools, research, planning, and "
    "delegation. When the user explicitly asks for tools, browsing, research, coding, files, attachments, or "
    "delegation, or a tool is needed for an accurate answer or to complete their request, use the necessary "
    "tools and complete the work. Preserve slash-command and skill instructions. This preference does not "
    "restrict tool availability or authorize skipping required work.";

class StreamBridgePlugin : public ::testing::Test {
 protected:
  StreamBridgePlugin() {
    ReasoningBridgeInputs in;
    in.agent_root = fake_.home().tovrin_home;
    in.profile_home = fake_.home().profiles.at("default");
    in.profile_name = "default";
    in.run_id = "r1";
    auto made = setup_reasoning_bridge(in, ombrel::core::real_clock());
    EXPECT_TRUE(made.has_value());
    bridge_ = *made;
  }
  ~StreamBridgePlugin() override { remove_reasoning_bridge(bridge_); }

  struct Host {
    std::map<std::string, std::string> env;
    Json config = Json::object();
    int voice_fd = -1;
  };

  std::vector<Json> run(const Json& steps, const Host& host) {
    core::process::Command cmd("/usr/bin/python3");
    const auto steps_file = dir_.write("steps.json", steps.dump());
    cmd.arg("-m").arg("tovrin_fake.plugin_host").arg("--plugin")
        .arg((bridge_.home / "plugins" / "ombrel-stream-bridge").string()).arg("--steps")
        .arg("@" + steps_file.string()).arg("--config").arg(host.config.dump());
    for (const auto& [k, v] : fake_.env()) cmd.env(k, v);
    cmd.env("PYTHONPATH", ft::fakes_dir().string());
    cmd.env_remove("OMBREL_REASONING_EVENT_FILE").env_remove("OMBREL_REASONING_RUN_ID").env_remove("OMBREL_VOICE_FD");
    for (const auto& [k, v] : host.env) cmd.env(k, v);
    if (host.voice_fd >= 0) cmd.fds.push_back({host.voice_fd, 197});
    core::process::RunOptions options;
    options.deadline = std::chrono::seconds(60);
    auto out = test::run_sync(core::process::run(cmd, options));
    EXPECT_TRUE(out.has_value());
    std::vector<Json> results;
    std::istringstream lines(out->stdout_bytes);
    for (std::string line; std::getline(lines, line);) results.push_back(Json::parse(line));
    EXPECT_EQ(results.size(), steps.size()) << out->stderr_bytes;
    return results;
  }

  std::map<std::string, std::string> reasoning_env() const {
    return {{"OMBREL_REASONING_EVENT_FILE", bridge_.event_file.string()}, {"OMBREL_REASONING_RUN_ID", "r1"}};
  }

  std::string events() const {
    std::ifstream f(bridge_.event_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  static Json delta(Json kind, Json text) {
    return {{"hook", "on_stream_delta"}, {"kwargs", {{"kind", std::move(kind)}, {"delta", std::move(text)}}}};
  }
  static Json request(const std::string& session, Json body) {
    return {{"middleware", "llm_request"}, {"kwargs", {{"request", std::move(body)}, {"session_id", session}}}};
  }

  ft::FakeTovrin fake_;
  test::TempDir dir_;
  ReasoningBridge bridge_;
};

TEST_F(StreamBridgePlugin, ReasoningLines) {
  // "é" and a character beyond the BMP count as one each.
  const std::string long_text = std::string(3999, 'x') + "\xc3\xa9" + std::string(1000, 'y');
  auto out = run(Json::array({delta("reasoning", "thinking \xe2\x80\x94 \"q\""), delta("reasoning", long_text),
                              delta("reasoning", ""), delta("reasoning", 5), delta("content", "no"),
                              {{"registered", true}}}),
                 Host{reasoning_env()});
  for (const auto& step : out) EXPECT_TRUE(step["ok"].get<bool>()) << step.dump();
  EXPECT_EQ(out.back()["result"]["hooks"], Json::array({"on_stream_delta"}));
  EXPECT_EQ(out.back()["result"]["tools"], Json::object());
  EXPECT_EQ(out.back()["result"]["middleware"], Json::array());
  EXPECT_EQ(events(),
            "{\"protocol\":\"tovrin.reasoning.v1\",\"run_id\":\"r1\",\"kind\":\"reasoning\",\"delta\":\"thinking "
            "\xe2\x80\x94 \\\"q\\\"\"}\n"
            "{\"protocol\":\"tovrin.reasoning.v1\",\"run_id\":\"r1\",\"kind\":\"reasoning\",\"delta\":\"" +
                std::string(3999, 'x') + "\xc3\xa9\"}\n");
}

TEST_F(StreamBridgePlugin, NoCapabilityMeansNoLinesAndNoGuidance) {
  const Json quick = {{"quick_conversations", true}};
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {{"OMBREL_REASONING_EVENT_FILE", "relative.jsonl"}, {"OMBREL_REASONING_RUN_ID", "r1"}},
           {{"OMBREL_REASONING_EVENT_FILE", bridge_.event_file.string()}, {"OMBREL_REASONING_RUN_ID", ""}}}) {
    auto out = run(Json::array({delta("reasoning", "x"), {{"registered", true}}}), Host{env, quick});
    EXPECT_EQ(out.at(1)["result"]["middleware"], Json::array());
  }
  EXPECT_EQ(events(), "");
  EXPECT_FALSE(fs::exists(dir_.path() / "relative.jsonl"));

  // A link planted where the event file is is not written through.
  const auto target = dir_.write("target.txt", "");
  fs::remove(bridge_.event_file);
  fs::create_symlink(target, bridge_.event_file);
  run(Json::array({delta("reasoning", "x")}), Host{reasoning_env()});
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(StreamBridgePlugin, QuickConversationsGuidance) {
  Host host{reasoning_env(), {{"quick_conversations", true}, {"request_note", "Current date and time: today."}}};
  const std::string guidance = kGuidance + "\n\nCurrent date and time: today.";
  auto out = run(Json::array({
                     request("s1", {{"instructions", nullptr}, {"input", "hi"}}),
                     request("s1", {{"system", "Be nice."}, {"messages", Json::array({{{"role", "user"}}})}}),
                     request("s1", {{"system", Json::array()}}),
                     request("s1", {{"system", 3}}),
                     request("s1", {{"__bedrock_converse__", true}}),
                     request("s1", {{"messages", Json::array({{{"role", "user"}}})}}),
                     request("s1", {{"input", Json::array()}}),
                     request("s1", {{"other", 1}}),
                     request("s2", {{"instructions", "mine"}}),
                     request("", {{"instructions", "mine"}}),
                 }),
                 host);
  auto changed = [&](std::size_t i) { return out.at(i)["result"].at(0)["request"]; };
  EXPECT_EQ(out.at(0)["result"].at(0)["source"], "ombrel");
  EXPECT_EQ(out.at(0)["result"].at(0)["reason"], "quick_conversations");
  EXPECT_EQ(changed(0)["instructions"], guidance);
  EXPECT_EQ(changed(1)["system"], "Be nice.\n\n" + guidance);
  EXPECT_EQ(changed(1)["messages"], Json::array({{{"role", "user"}}}));
  EXPECT_EQ(changed(2)["system"], Json::array({{{"type", "text"}, {"text", guidance}}}));
  EXPECT_EQ(out.at(3)["result"], Json::array({nullptr}));
  EXPECT_EQ(changed(4)["system"], Json::array({{{"text", guidance}}}));
  EXPECT_EQ(changed(5)["messages"].at(0), Json({{"role", "system"}, {"content", guidance}}));
  EXPECT_EQ(changed(6)["instructions"], guidance);
  EXPECT_EQ(out.at(7)["result"], Json::array({nullptr}));
  // Requests of another session, or of none, stay as they are.
  EXPECT_EQ(out.at(8)["result"], Json::array({nullptr}));
  EXPECT_EQ(out.at(9)["result"], Json::array({nullptr}));

  for (const Json& setting : {Json("true"), Json(1), Json(false)}) {
    auto none = run(Json::array({{{"registered", true}}}), Host{reasoning_env(), {{"quick_conversations", setting}}});
    EXPECT_EQ(none.at(0)["result"]["middleware"], Json::array()) << setting.dump();
  }
}

// Answers one request line on `fd` with `reply(request)`.
std::thread serve_once(int fd, std::function<Json(const Json&)> reply) {
  return std::thread([fd, reply = std::move(reply)] {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1) {
      if (c == '\n') break;
      line.push_back(c);
    }
    if (line.empty()) return;
    const std::string answer = reply(Json::parse(line)).dump() + "\n";
    (void)::write(fd, answer.data(), answer.size());
  });
}

TEST_F(StreamBridgePlugin, VoiceToolOverTheGrantedDescriptor) {
  const Json tool_call = {{"tool", "ombrel_sessions"},
                          {"args", {{"op", "list"}, {"note", "\xc3\xa9"}}},
                          {"kwargs", {{"session_id", "s1"}, {"tool_call_id", "call-1"}}}};
  const std::string unavailable =
      R"({"ok": false, "error": "Voice control channel unavailable; do not retry mutations blindly"})";
  for (bool matching : {true, false}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Json seen;
    auto server = serve_once(sv[0], [&](const Json& req) {
      seen = req;
      return Json{{"ok", true}, {"request_id", matching ? req["request_id"] : Json("other")}, {"items", {1}}};
    });
    Host host{reasoning_env()};
    host.env["OMBREL_VOICE_FD"] = "197";
    host.voice_fd = sv[1];
    auto out = run(Json::array({{{"registered", true}}, {{"check", "ombrel_sessions"}}, tool_call}), host);
    ::close(sv[1]);
    server.join();
    ::close(sv[0]);
    const auto& tool = out.at(0)["result"]["tools"]["ombrel_sessions"];
    EXPECT_EQ(tool["toolset"], "ombrel_voice");
    EXPECT_EQ(tool["description"], "Read and coordinate Ombrel sessions during this consented voice call.");
    EXPECT_EQ(tool["schema"]["parameters"]["required"], Json::array({"op"}));
    EXPECT_EQ(out.at(1)["result"], true);
    EXPECT_EQ(seen, Json({{"op", "list"}, {"note", "\xc3\xa9"}, {"request_id", "call-1"}}));
    if (matching) {
      EXPECT_EQ(Json::parse(out.at(2)["result"].get<std::string>()),
                Json({{"ok", true}, {"request_id", "call-1"}, {"items", {1}}}));
    } else {
      EXPECT_EQ(out.at(2)["result"], unavailable);
    }
  }

  // A request over the frame limit never reaches the channel.
  {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Host host{reasoning_env()};
    host.env["OMBREL_VOICE_FD"] = "197";
    host.voice_fd = sv[1];
    Json big = tool_call;
    big["args"]["content"] = std::string(70000, 'c');
    auto out = run(Json::array({big}), host);
    EXPECT_EQ(out.at(0)["result"], R"({"ok": false, "error": "Voice control request too large"})");
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

TEST_F(StreamBridgePlugin, NoVoiceToolWithoutAUnixSocket) {
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tcp, 0);
  for (const auto& [value, fd] : std::vector<std::pair<std::string, int>>{{"2", -1}, {"197", tcp}, {"x", -1}, {"", -1}}) {
    Host host{reasoning_env()};
    host.env["OMBREL_VOICE_FD"] = value;
    host.voice_fd = fd;
    auto out = run(Json::array({{{"registered", true}}}), host);
    EXPECT_EQ(out.at(0)["result"]["tools"], Json::object()) << value;
  }
  ::close(tcp);
}

}  // namespace
}  // namespace ombrel::chat
