// PATCH /api/agents/:agent_id over the stand-in's "agents" HOME: the body's
// members and their effects, refusals that change nothing, the picture
// upload, the catalogue checks and the route write.

#include "agents/editing/agent_editor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "agents/agents_fixture.hpp"
#include "core/text/encoding.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ombrel::agents::testing {
namespace {

std::string editor_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Json catalogue_rule(const std::string& id, Json effect) {
  return {{"id", id},
          {"surface", "module"},
          {"match", {{"module", "tovrin_cli.inventory"}, {"event", "call"}, {"function", "build_models_payload"}}},
          {"do", std::move(effect)}};
}

Json yaml_of(const std::filesystem::path& file) { return Json::parse(ft::read_yaml(file).dump()); }

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

class AgentEditor : public ::testing::Test {
 protected:
  AgentEditor() { server.ok("GET", "/api/agents"); }

  ombrel::test::HttpResponse patch(const std::string& id, const std::string& body) {
    return server.call("PATCH", "/api/agents/" + id, body);
  }
  Json patched(const std::string& id, const Json& body) { return server.ok("PATCH", "/api/agents/" + id, body); }
  Json record(const std::string& id) {
    auto& agents = server.app().agents;
    auto found = agents.find(id);
    return found == agents.end() ? Json() : Json::parse(json::to_text(found->second));
  }
  std::filesystem::path home() const { return server.platform.home().home; }
  std::filesystem::path alpha_dir() const { return server.platform.home().profiles.at("alpha"); }

  // Everything an edit may write: the profile, the avatars, the listing and the store.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& root : {alpha_dir(), std::filesystem::path(server.data_dir)}) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && e.path().extension() != ".db" && e.path().filename() != "state.db-journal") {
          out[e.path().string()] = editor_file_text(e.path());
        }
      }
    }
    out["avatars.json"] = editor_file_text(home() / ".tovrin/agent_avatars.json");
    return out;
  }

  AgentsServer server;
};

TEST_F(AgentEditor, DisplayFieldsVoiceAndPersona) {
  struct Case {
    std::string name;
    Json body;
    Json want;  // members of the reply; a null member is null, "metadata" compared whole when given
  };
  const std::vector<Case> cases = {
      {"an empty object", Json::object(), Json::object()},
      {"an array", Json::array({1}), Json::object()},
      {"fields", {{"name", ""}, {"bio", " padded "}, {"role", "  "}, {"capabilities", {"a", 1, "b"}}},
       {{"name", ""}, {"bio", " padded "}, {"role", nullptr}, {"capabilities", {"a", "b"}}}},
      {"bio null", {{"bio", nullptr}, {"name", 5}}, {{"bio", nullptr}, {"name", ""}}},
      {"voice and voice work", {{"voice", "xai:ara"}, {"voice_work", {{"provider", " "}, {"model", ""}, {"reasoning", "low"}, {"quick", false}}}},
       {{"metadata", {{"voice", "xai:ara"}, {"voice_work", {{"reasoning", "low"}, {"quick", false}}}, {"soul_md", {{"filename", "SOUL.md"}, {"content", "# Alpha\nYou are **Alpha**, a research helper.\n"}}}}}}},
      {"a blank voice and null voice work remove them", {{"voice", "  "}, {"voice_work", nullptr}},
       {{"metadata", {{"soul_md", {{"filename", "SOUL.md"}, {"content", "# Alpha\nYou are **Alpha**, a research helper.\n"}}}}}}},
      {"an empty persona", {{"soul_md", {{"content", ""}}}},
       {{"metadata", {{"soul_md", {{"filename", "SOUL.md"}, {"content", ""}}}}}}},
      {"a persona with a secret", {{"soul_md", {{"content", "You are **Ada**.\napi_key: sk-abcdefghijklmnopqrstuvwx\n"}}}},
       Json::object()},
  };
  const Json initial = record("alpha");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json reply = patched("alpha", c.body);
    if (c.name == "an empty object" || c.name == "an array") EXPECT_EQ(reply, initial) << "saved unchanged";
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(reply[key], value) << key << ": " << reply.dump();
    EXPECT_EQ(reply, record("alpha")) << "the reply is the stored record";
  }
  EXPECT_EQ(editor_file_text(alpha_dir() / "SOUL.md"), "You are **Ada**.\napi_key: sk-abcdefghijklmnopqrstuvwx\n");
  EXPECT_EQ(record("alpha")["metadata"]["soul_md"]["content"].get<std::string>().find("sk-abc"), std::string::npos)
      << "the stored persona is masked";
  EXPECT_NE(editor_file_text(std::filesystem::path(server.data_dir) / "store.json").find("\"name\":\"\""),
            std::string::npos)
      << "store.json holds the edit";
}

TEST_F(AgentEditor, EveryRefusalLeavesRecordStoreAndFilesAlone) {
  patched("alpha", {{"name", "Before"}});
  server.app().agents["a/b"] = server.app().agents.at("alpha");
  server.app().agents["a/b"].id = "a/b";
  const Json upper = std::string("data:IMAGE/PNG;base64,") + core::base64_encode(kPng);
  Json six = Json::array();
  for (int i = 0; i < 6; ++i) six.push_back({{"provider", "fake"}, {"model", "fake-model"}});
  struct Case {
    std::string id;
    Json body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"alpha", {{"name", "x"}, {"soul_md", nullptr}}, 400, "soul_md.content must be a string"},
      {"alpha", {{"name", "x"}, {"soul_md", {{"content", 1}}}}, 400, "soul_md.content must be a string"},
      {"alpha", {{"name", "x"}, {"voice", " sol"}}, 400, "voice must be one of the live voices (GPT-Live, Grok or Gemini)"},
      {"alpha", {{"voice_work", {{"provider", "p"}}}}, 400, "voice_work needs both a provider and a model, or neither"},
      {"alpha", {{"voice_work", {{"speed", 1}}}}, 400, "voice_work must be {provider, model, reasoning, quick}"},
      {"alpha", {{"voice_work", {"fake", "fake-model"}}}, 400, "voice_work must be {provider, model, reasoning, quick}"},
      {"alpha", {{"voice_work", {{"reasoning", "High"}}}}, 400,
       "voice_work reasoning must be profile, none, minimal, low, medium or high"},
      {"alpha", {{"name", "x"}, {"avatar", upper}}, 400, "Profile picture must be a PNG, JPEG or WebP image"},
      {"alpha", {{"name", "x"}, {"fallbacks", six}}, 400, "at most 5 fallback provider/model options are supported"},
      {"alpha", {{"provider", "openrouter"}, {"model", "vendor/model"}}, 400,
       "openrouter/vendor/model is not in the selectable catalog. Refresh the model list and choose an available "
       "model; the current selection was not saved."},
      {"alpha", {{"fallbacks", Json::array()}}, 400,
       "alpha-provider/alpha-model is not in the selectable catalog. Refresh the model list and choose an available "
       "model; the current selection was not saved."},
      {"a%2Fb", {{"name", "x"}, {"soul_md", {{"content", "x"}}}}, 400, "Invalid agent profile id for SOUL.md persistence"},
      {"-x", {{"voice_work", {{"provider", "fake"}, {"model", "fake-model"}}}}, 400, "Invalid agent profile identifier"},
      {"ghost", {{"name", "x"}}, 404, "Agent not found: ghost"},
      {"ghost", {{"provider", "fake"}}, 404, "Agent not found: ghost"},
  };
  const Json before = record("alpha");
  const auto files_before = files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = patch(c.id, c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Json::parse(r.body).value("error", ""), c.error);
    EXPECT_EQ(record("alpha"), before);
    EXPECT_EQ(record("a/b")["name"], "Before");
    EXPECT_EQ(files(), files_before);
  }
  // The id shows as a whole value or a path component, never inside a
  // temporary folder's random name.
  std::function<bool(const Json&)> names_bad_id = [&](const Json& value) {
    if (value.is_string()) {
      const std::string text = value.get<std::string>();
      return text == "-x" || text.ends_with("/-x") || text.find("/-x/") != std::string::npos;
    }
    if (value.is_array() || value.is_object()) {
      for (const auto& item : value) {
        if (names_bad_id(item)) return true;
      }
    }
    return false;
  };
  bool ran_for_bad_id = false;
  for (const auto& call : ft::read_calls(server.platform.home(), "interp", "call")) {
    ran_for_bad_id = ran_for_bad_id || names_bad_id(call);
  }
  EXPECT_FALSE(ran_for_bad_id) << "no catalogue child for an id that is no agent identifier";
}

TEST_F(AgentEditor, AvatarsUploadedReplacedAndRemoved) {
  const std::filesystem::path avatars = std::filesystem::path(server.data_dir) / "agent-avatars";
  const std::string padded = "data:image/png;base64, " + core::base64_encode(kPng) + "\n";
  Json reply = patched("alpha", {{"avatar", padded}});
  EXPECT_EQ(reply["avatar"], "data:image/png;base64," + core::base64_encode(kPng));
  EXPECT_EQ(editor_file_text(avatars / "alpha.png"), kPng);
  EXPECT_FALSE(editor_file_text(home() / ".tovrin/agent_avatars.json").contains("\"alpha\""));

  const std::string jpeg = "\xff\xd8\xff" + std::string("jpeg");
  patched("alpha", {{"avatar", "data:image/jpeg;base64," + core::base64_encode(jpeg)}});
  EXPECT_EQ(editor_file_text(avatars / "alpha.jpg"), jpeg);
  EXPECT_FALSE(std::filesystem::exists(avatars / "alpha.png")) << "one picture per agent";

  reply = patched("Beta", {{"avatar", "https://example.invalid/beta.png"}});
  EXPECT_EQ(reply["avatar"], "https://example.invalid/beta.png");
  EXPECT_EQ(Json::parse(editor_file_text(home() / ".tovrin/agent_avatars.json")),
            Json({{"nomodel", 7}}))
      << "the listing loses each edited agent's entry";
  patched("alpha", {{"avatar", nullptr}});
  EXPECT_FALSE(std::filesystem::exists(avatars / "alpha.jpg"));
}

TEST(AgentAvatarUpload, EachRefusalAndTheLimits) {
  const std::string limit(512 * 1024, 'x');
  const std::string png_at_limit = kPng + limit.substr(kPng.size());
  const std::string webp = std::string("RIFF") + "size" + "WEBP" + "V";
  struct Case {
    std::string id;
    std::string url;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"a", "data:image/png;base64," + core::base64_encode(png_at_limit), ""},
      {"a", "data:image/webp;base64," + core::base64_encode(webp), ""},
      {"a", "data:image/png;base64," + core::base64_encode(png_at_limit + "x"), "Profile picture is too large"},
      {"a", "data:image/png;base64," + std::string(699'053, 'A'), "Profile picture is too large"},
      {"-a", "data:image/png;base64,AAAA", "Invalid agent profile identifier"},
      {std::string(65, 'a'), "data:image/png;base64,AAAA", "Invalid agent profile identifier"},
      {"a", "data:image/png;base64", "Profile picture must be an uploaded image"},
      {"a", "image/png;base64,AAAA", "Profile picture must be an uploaded image"},
      {"a", "data:image/png,AAAA", "Profile picture must be base64 encoded"},
      {"a", "data:image/gif;base64,AAAA", "Profile picture must be a PNG, JPEG or WebP image"},
      {"a", "data:image/png;base64,AA*A", "Profile picture is not valid base64"},
      {"a", "data:image/png;base64,AAA", "Profile picture is not valid base64"},
      {"a", "data:image/png;base64," + core::base64_encode("\xff\xd8\xff"), "Profile picture content does not match its image type"},
      {"a", "data:image/jpeg;base64," + core::base64_encode("\xff\xd8"), "Profile picture content does not match its image type"},
      {"a", "data:image/webp;base64," + core::base64_encode("RIFFsizeWEBP"), "Profile picture content does not match its image type"},
  };
  for (const auto& c : cases) {
    auto image = decode_agent_avatar_data_url(c.id, c.url);
    if (c.refusal.empty()) {
      EXPECT_TRUE(image) << c.url.substr(0, 40) << ": " << image.error();
    } else {
      ASSERT_FALSE(image) << c.url.substr(0, 40);
      EXPECT_EQ(image.error(), c.refusal) << c.url.substr(0, 40);
    }
  }
  // A folder where the file should go: nothing is left behind.
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "a.png");
  auto saved = save_agent_avatar_data_url(dir.str(), "a", "data:image/png;base64," + core::base64_encode(kPng));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Could not save the profile picture");
}

TEST_F(AgentEditor, ModelRouteChecksWritesAndKeepsTheChain) {
  const auto config = alpha_dir() / "config.yaml";
  // The catalogue compares exactly, so a padded provider is checked as sent.
  EXPECT_EQ(patch("alpha", R"({"provider":" fake ","model":"fake-model"})").status, 400);
  Json reply = patched("alpha", {{"provider", "fake"}, {"model", "fake-model"}});
  EXPECT_EQ(reply["provider"], "fake");
  EXPECT_EQ(reply["model"], "fake-model");
  EXPECT_EQ(yaml_of(config)["fallback_providers"], Json::parse(R"([{"provider":"backup","model":"backup-model"}])"))
      << "no fallbacks named: the profile keeps its chain";

  // Every element is checked as sent, so only selectable pairs pass.
  EXPECT_EQ(patch("alpha", R"({"fallbacks":[{"provider":"fake","model":"fake-model-2"},{"provider":""}]})").status, 400);
  reply = patched("alpha", {{"fallbacks", {{{"provider", "fake"}, {"model", "fake-model-2"}}}}});
  EXPECT_EQ(reply["model_fallbacks"], Json::parse(R"([{"provider":"fake","model":"fake-model-2"}])"));
  EXPECT_EQ(yaml_of(config)["fallback_providers"],
            Json::parse(R"([{"provider":"fake","model":"fake-model-2"},{"provider":"backup","model":"backup-model"}])"));

  reply = patched("alpha", {{"fallbacks", Json::array()}});
  EXPECT_EQ(reply["model_fallbacks"], Json::array());
  EXPECT_EQ(yaml_of(config)["fallback_providers"], Json::array());

  reply = patched("alpha", {{"model", nullptr}});
  EXPECT_EQ(reply["model"], "");
  EXPECT_EQ(reply["provider"], "fake");
  EXPECT_EQ(yaml_of(config)["model"], Json::parse(R"({"default":"","provider":"fake"})"));
}

TEST_F(AgentEditor, ARefusalWithTheProvidersWarning) {
  ft::set_rules(server.platform.home(), Json::array({catalogue_rule("v", {{"variant", "endpoint_mismatch"}})}));
  auto r = patch("alpha", R"({"provider":"openai-codex","model":"gpt-5.1-codex"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["error"],
            "openai-codex/gpt-5.1-codex is unavailable for this agent: Codex account models cannot be verified on this "
            "profile's configured endpoint. Check model.base_url before selecting a model. The current selection was "
            "not sent.");
}

TEST_F(AgentEditor, AFailedRouteWriteRestoresTheRecordAndKeepsTheBackup) {
  patched("alpha", {{"provider", "fake"}, {"model", "fake-model"}});
  const Json before = record("alpha");
  std::size_t backups_before = 0;
  for (const auto& e : std::filesystem::directory_iterator(alpha_dir())) {
    backups_before += e.path().filename().native().contains(".bak-om-model-defaults-");
  }
  test::FaultyFileSystem faulty;
  faulty.add({test::FsOp::rename, 1, EIO});
  test::ScopedFileSystem installed(faulty);
  auto r = patch("alpha", R"({"name":"After","model":"fake-model-2"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(Json::parse(r.body)["error"].get<std::string>().starts_with(
      "Agent alpha model config was not saved: atomic rename failed: "))
      << r.body;
  EXPECT_EQ(record("alpha"), before);
  std::size_t backups_after = 0;
  for (const auto& e : std::filesystem::directory_iterator(alpha_dir())) {
    backups_after += e.path().filename().native().contains(".bak-om-model-defaults-");
  }
  EXPECT_EQ(backups_after, backups_before + 1);
}

TEST_F(AgentEditor, AStoreWriterIsNotHeldUpByTheCatalogueChild) {
  test::TempDir gate;
  const auto release = gate.path() / "release";
  ft::set_rules(server.platform.home(),
                Json::array({catalogue_rule("held", {{"wait_file", {{"path", release.string()}, {"seconds", 120}}}})}));
  std::atomic<bool> answered{false};
  int status = 0;
  std::thread editor([&] {
    ombrel::test::HttpClient own("127.0.0.1", server.server->port(), std::chrono::seconds(180));
    status = own.request("PATCH", "/api/agents/alpha", kJsonHeaders, R"({"provider":"fake","model":"fake-model"})").status;
    answered = true;
  });
  auto held = ft::wait_for_call(
      server.platform.home(),
      [](const Json& call) { return call.value("surface", "") == "module" && call.dump().contains("build_models_payload"); },
      std::chrono::seconds(120));
  EXPECT_TRUE(held) << "the catalogue child started";
  auto group = server.call("POST", "/api/groups", R"({"name":"while held"})");
  EXPECT_EQ(group.status, 200) << group.body;
  EXPECT_FALSE(answered) << "the edit still waits for its catalogue";
  std::ofstream(release).put('x');
  editor.join();
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace ombrel::agents::testing
