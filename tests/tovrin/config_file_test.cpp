// The profile model route writer: the rendering read back by the stand-in's
// YAML loader, and the careful replacement with its backup and rollback.

#include "tovrin/files/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/fake_tovrin.hpp"
#include "support/faulty_file_system.hpp"
#include "support/layout.hpp"
#include "support/scoped_file_system.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::tovrin {
namespace {

using Ordered = nlohmann::ordered_json;
using Json = nlohmann::json;
using records::ModelDefaultPair;
namespace ft = ombrel::test::fake_tovrin;

std::string writer_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text as the platform's loader reads it, keys in document order.
Ordered loaded(const test::TempDir& dir, const std::string& text) {
  const auto file = dir.write("rendered.yaml", text);
  return ft::read_yaml(file);
}

struct RenderCase {
  std::string name;
  std::string before;
  ModelDefaultPair route;
  std::optional<std::vector<ModelDefaultPair>> fallbacks;  // none: keep the chain
  std::string after;                                       // JSON, keys in order
};

TEST(ModelRouteRender, TextInTextOutAsTheLoaderReadsIt) {
  const std::vector<ModelDefaultPair> none;
  const ModelDefaultPair a{"pa", "ma"}, b{"pb", "mb"};
  const std::vector<RenderCase> cases = {
      {"no file", "", {" p ", " m "}, none, R"({"model":{"provider":"p","default":"m"},"fallback_providers":[]})"},
      {"model as a scalar", "model: x\nother: 1\n", {"p", "m"}, none,
       R"({"model":{"provider":"p","default":"m"},"other":1,"fallback_providers":[]})"},
      {"base_url keeps its place", "model:\n  provider: old\n  base_url: http://127.0.0.1:9/v1\n  default: d\n",
       {"p", "m"}, none,
       R"({"model":{"provider":"p","base_url":"http://127.0.0.1:9/v1","default":"m"},"fallback_providers":[]})"},
      {"given pairs first, unmatched old ones after",
       "fallback_providers:\n- {provider: pa, model: ma}\n- {provider: pc, model: mc}\n", {"p", "m"},
       std::vector<ModelDefaultPair>{a, b},
       R"({"model":{"provider":"p","default":"m"},"fallback_providers":[{"provider":"pa","model":"ma"},)"
       R"({"provider":"pb","model":"mb"},{"provider":"pc","model":"mc"}]})"},
      {"an empty list drops the chain",
       "fallback_providers:\n- {provider: pa, model: ma}\n- {provider: pc, model: mc}\n", {"p", "m"}, none,
       R"({"model":{"provider":"p","default":"m"},"fallback_providers":[]})"},
      {"the chain's slot takes the last entry", "a: 1\nfallback_providers: []\nb: 2\nc: 3\n", {"p", "m"}, none,
       R"({"a":1,"model":{"provider":"p","default":"m"},"b":2,"c":3,"fallback_providers":[]})"},
      {"not named: complete pairs trimmed, the rest kept in order",
       "fallback_providers:\n- {provider: q}\n- {provider: ' p ', model: m, note: 7}\n", {"p", "m"}, std::nullopt,
       R"({"model":{"provider":"p","default":"m"},"fallback_providers":[{"provider":"q"},)"
       R"({"provider":"p","model":"m","note":7}]})"},
      {"not named: a chain without a complete pair stays", "fallback_providers:\n- {provider: q}\n", {"p", "m"},
       std::nullopt, R"({"model":{"provider":"p","default":"m"},"fallback_providers":[{"provider":"q"}]})"},
      {"comments go, values and types stay",
       "# top\nflag: yes\nn: 5\ns: 'no'\nt: \"123\"\nmodel: # here\n  default: old\n", {"true", "123"}, none,
       R"({"flag":true,"n":5,"s":"no","t":"123","model":{"default":"123","provider":"true"},)"
       R"("fallback_providers":[]})"},
      {"a document that is no mapping", "- a\n- b\n", {"p", "m"}, none,
       R"({"model":{"provider":"p","default":"m"},"fallback_providers":[]})"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = c.fallbacks ? render_profile_model_route(c.before, c.route, *c.fallbacks)
                            : render_profile_model_route_keeping_chain(c.before, c.route);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(loaded(dir, *text), Ordered::parse(c.after)) << *text;
  }
}

TEST(ModelRouteRender, RefusesTextThatIsNoYaml) {
  auto text = render_profile_model_route("a: [1,\n", {"p", "m"}, {});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("parse config yaml failed: ")) << text.error();
}

TEST(ModelRouteRender, ExistingPairsAreTheCompleteOnesUnchanged) {
  EXPECT_EQ(existing_fallback_pairs("fallback_providers:\n- {provider: ' p ', model: m}\n- {provider: q}\n"
                                    "- {provider: 5, model: m}\n- {provider: '  ', model: m}\n- x\n"),
            (std::vector<ModelDefaultPair>{{" p ", "m"}}));
  EXPECT_TRUE(existing_fallback_pairs("a: [").empty());
  EXPECT_TRUE(existing_fallback_pairs("fallback_providers: {provider: p, model: m}\n").empty());
}

TEST(ModelRouteRender, NormalisedModels) {
  struct Case {
    std::string provider, model, want;
  };
  for (const auto& c : std::vector<Case>{{"openai", "openai/x", "x"},
                                          {" openai-codex ", " meta/llama ", "llama"},
                                          {"openrouter", "openai/x", "openai/x"},
                                          {"openai", "other/x", "other/x"},
                                          {"openai", "anthropic/", ""},
                                          {"openai", "google/a/b", "a/b"},
                                          {"OpenAI", "openai/x", "openai/x"}}) {
    EXPECT_EQ(normalize_route_model(c.provider, c.model), c.want) << c.provider << " " << c.model;
  }
}

TEST(ModelRouteRender, FixedNotes) {
  EXPECT_EQ(model_defaults_bulk_write_note().size(), 194u);
  EXPECT_EQ(model_defaults_schema_note().size(), 215u);
}

// ---------------------------------------------------------------------------
// The writer.

class ConfigWriter : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& relative = ".tovrin/config.yaml") const { return dir.path() / relative; }
  ConfigWriteOptions options() const { return {dir.str(), core::real_clock(), core::file_system()}; }
  std::vector<std::filesystem::path> backups(const std::filesystem::path& target) const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path())) {
      if (e.path().filename().native().find(".bak-om-model-defaults-") != std::string::npos) out.push_back(e.path());
    }
    return out;
  }
  test::TempDir dir;
};

TEST_F(ConfigWriter, BackupBesideTheFileShownFromHomeAndModeKept) {
  const auto target = dir.write(".tovrin/config.yaml", "old: 1\n");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto written = write_profile_config_with_backup(target, "new: 2\n", options());
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(written->has_value());
  EXPECT_TRUE(std::regex_match(**written, std::regex(R"(~/\.tovrin/config\.yaml\.bak-om-model-defaults-\d{23})")))
      << **written;
  EXPECT_EQ(writer_file_text(target), "new: 2\n");
  const auto saved = backups(target);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(writer_file_text(saved[0]), "old: 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(saved[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Outside the home the whole path is shown; a second write keeps the first
  // backup (names never collide, nothing is overwritten).
  auto again = write_profile_config_with_backup(target, "new: 3\n", {"/nowhere", core::real_clock(), core::file_system()});
  ASSERT_TRUE(again && again->has_value());
  EXPECT_TRUE((*again)->starts_with(target.string() + ".bak-om-model-defaults-")) << **again;
  EXPECT_EQ(backups(target).size(), 2u);
}

TEST_F(ConfigWriter, NewFileHasNoBackupAndTheDefaultMode) {
  const auto target = file("a/b/jobs.json");
  auto written = write_profile_config_with_backup(target, "{}", options());
  ASSERT_TRUE(written) << written.error();
  EXPECT_FALSE(written->has_value());
  EXPECT_EQ(writer_file_text(target), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, default_new_file_mode());
  EXPECT_TRUE(backups(target).empty());
}

TEST_F(ConfigWriter, AReadBackThatDiffersRollsBack) {
  auto other_writer = [](const std::filesystem::path&) -> core::Result<std::string> { return std::string("x: 9\n"); };
  // With a previous file: the backup is copied back and stays.
  const auto target = dir.write(".tovrin/config.yaml", "old: 1\n");
  auto failed = write_profile_config_with_backup(target, "new: 2\n", {dir.str(), core::real_clock(), core::file_system(), other_writer});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write verification failed; previous config restored");
  EXPECT_EQ(writer_file_text(target), "old: 1\n");
  EXPECT_EQ(backups(target).size(), 1u);
  // Without one: the new file goes.
  const auto fresh = file("fresh/config.yaml");
  failed = write_profile_config_with_backup(fresh, "new: 2\n", {dir.str(), core::real_clock(), core::file_system(), other_writer});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write verification failed; previous config restored");
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(ConfigWriter, EachFailureText) {
  dir.write("plain-file", "x");
  std::filesystem::create_directories(file("adir/config.yaml"));
  auto mismatch = [](const std::filesystem::path&) -> core::Result<std::string> { return std::string("?"); };
  struct Case {
    std::string name;
    std::filesystem::path target;
    std::optional<test::FsFault> fault;
    ConfigReader reader;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"parent is a file", file("plain-file/config.yaml"), std::nullopt, {}, "create parent dir failed: "},
      {"the file is a folder", file("adir/config.yaml"), std::nullopt, {}, "backup failed: "},
      {"temp write", file("t/config.yaml"), test::FsFault{test::FsOp::write, 1, ENOSPC}, {}, "temp write failed: "},
      {"rename", file("r/config.yaml"), test::FsFault{test::FsOp::rename, 1, EIO}, {}, "atomic rename failed: "},
      {"rollback", file("b/config.yaml"), test::FsFault{test::FsOp::write, 3, EIO}, mismatch,
       "verification failed; rollback failed: "},
  };
  dir.write("b/config.yaml", "old: 1\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultyFileSystem faulty;
    if (c.fault) faulty.add(*c.fault);
    test::ScopedFileSystem installed(faulty);
    auto written = write_profile_config_with_backup(c.target, "new: 2\n", {dir.str(), core::real_clock(), faulty, c.reader});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with(c.prefix)) << written.error();
    EXPECT_GT(written.error().size(), c.prefix.size()) << "the error's own text follows";
    EXPECT_TRUE(faulty.all_fired());
  }
  EXPECT_EQ(backups(file("b/config.yaml")).size(), 1u) << "a failure after the backup keeps it";
}

TEST_F(ConfigWriter, TheBackupIsCreatedThroughTheGivenFiles) {
  const auto target = dir.write(".tovrin/config.yaml", "old: 1\n");
  test::FaultyFileSystem faulty;
  faulty.add({test::FsOp::open, 1, EACCES});
  auto written = write_profile_config_with_backup(target, "new: 2\n", {dir.str(), core::real_clock(), faulty});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "backup failed: " + core::errno_text(EACCES));
  EXPECT_TRUE(faulty.all_fired());
  EXPECT_EQ(writer_file_text(target), "old: 1\n");
  EXPECT_TRUE(backups(target).empty());
}

// The whole route change on the stand-in's profiles.
TEST(ProfileRouteUpdate, WritesTheProfileOrRootConfigAndReportsTheBackup) {
  ft::FakeTovrin platform(
      {{"root", {{"config_text", "model:\n  default: root-old\n"}}},
       {"profiles",
        {{"alpha", {{"config_text", "# chain mid-document\nfallback_providers:\n- {provider: q}\n- {provider: a, "
                                    "model: b}\ntoolsets: [web]\n"}}},
         {"nofile", Json::object()}}}});
  const auto layout = test::layout_of(platform.env());
  auto root =
      update_profile_model_route(layout, "kivo", "openai", "openai/gpt-x", std::nullopt, core::real_clock(),
                                 core::file_system());
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->message,
            "Profile model updated in config.yaml. Start a new Tovrin session (or restart its long-lived gateway) to "
            "use provider openai and model gpt-x.");
  ASSERT_TRUE(root->backup);
  EXPECT_TRUE(root->backup->starts_with("~/.tovrin/config.yaml.bak-om-model-defaults-")) << *root->backup;
  EXPECT_EQ(ft::read_yaml(platform.home().tovrin_home / "config.yaml"),
            Ordered::parse(R"({"model":{"default":"gpt-x","provider":"openai"},"fallback_providers":[]})"));

  auto alpha =
      update_profile_model_route(layout, "alpha", "openrouter", "openai/gpt-x", std::nullopt, core::real_clock(),
                                 core::file_system());
  ASSERT_TRUE(alpha) << alpha.error();
  EXPECT_EQ(ft::read_yaml(platform.home().profiles.at("alpha") / "config.yaml"),
            Ordered::parse(R"({"model":{"provider":"openrouter","default":"openai/gpt-x"},"toolsets":["web"],)"
                           R"("fallback_providers":[{"provider":"q"},{"provider":"a","model":"b"}]})"));

  const auto nofile = platform.home().profiles.at("nofile") / "config.yaml";
  std::filesystem::remove(nofile);
  auto created = update_profile_model_route(layout, "nofile", "p", "m", std::vector<ModelDefaultPair>{{"x", "y"}},
                                            core::real_clock(), core::file_system());
  ASSERT_TRUE(created) << created.error();
  EXPECT_FALSE(created->backup);
  EXPECT_EQ(ft::read_yaml(nofile),
            Ordered::parse(R"({"model":{"provider":"p","default":"m"},"fallback_providers":[{"provider":"x","model":"y"}]})"));
}

}  // namespace
}  // namespace ombrel::tovrin
