#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include "support/test_paths.hpp"

using ombrel::test::run_program;
using ombrel::test::TempDir;

namespace {

// A HOME with an empty data folder and a dist folder holding index.html: the
// environment that passes every guard. Each case then spoils one thing.
struct RefusalTree {
  TempDir dir;
  std::string home = dir.mkdir("home").string();
  std::string data = dir.mkdir("data").string();
  std::string dist = dir.mkdir("dist").string();
  RefusalTree() { dir.write("dist/index.html", "<!doctype html>"); }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home}, {"OMBREL_DATA_DIR", data}, {"OMBREL_DIST_DIR", dist}};
  }
};

void expect_refusal(const std::map<std::string, std::string>& env, const std::string& line) {
  auto result = run_program(ombrel::test::server_binary(), env);
  ASSERT_TRUE(result.status.has_value()) << "server did not exit";
  EXPECT_EQ(result.status->code, 78) << result.err;
  EXPECT_EQ(result.err, "[FATAL] " + line + "\n");
  EXPECT_EQ(result.out, "") << "nothing may reach stdout before the store is loaded";
}

}  // namespace

TEST(StartupRefusal, NoEnvironmentAtAll) {
  expect_refusal({}, "HOME is required for the separate web service");
}

TEST(StartupRefusal, GuardTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> overrides;  // value "<unset>" removes the variable
    const char* line;
  };
  const char* kUnset = "<unset>";
  const Case cases[] = {
      {"relative home", {{"HOME", "home"}}, "HOME must be an absolute path"},
      {"empty home", {{"HOME", ""}}, "HOME must be an absolute path"},
      {"tovrin home elsewhere", {{"TOVRIN_HOME", "/elsewhere/.tovrin"}},
       "TOVRIN_HOME must resolve to HOME/.tovrin for the standalone service"},
      {"tovrin home empty", {{"TOVRIN_HOME", ""}},
       "TOVRIN_HOME must resolve to HOME/.tovrin for the standalone service"},
      {"deploy TRUE", {{"OMBREL_DEPLOY_ENDPOINT_ENABLED", "TRUE"}},
       "the private deploy endpoint cannot run in the public companion service"},
      {"deploy On", {{"OMBREL_DEPLOY_ENDPOINT_ENABLED", "On"}},
       "the private deploy endpoint cannot run in the public companion service"},
      // Anything but an explicit "off" word keeps the deploy endpoint guard
      // closed, so the guard and the deploy route always agree.
      {"deploy enabled", {{"OMBREL_DEPLOY_ENDPOINT_ENABLED", "enabled"}},
       "the private deploy endpoint cannot run in the public companion service"},
      {"deploy 2", {{"OMBREL_DEPLOY_ENDPOINT_ENABLED", "2"}},
       "the private deploy endpoint cannot run in the public companion service"},
      {"data unset and dist unset", {{"OMBREL_DATA_DIR", kUnset}, {"OMBREL_DIST_DIR", kUnset}},
       "OMBREL_DATA_DIR is required for the separate web service"},
      {"data relative", {{"OMBREL_DATA_DIR", "data"}}, "OMBREL_DATA_DIR must be an absolute path"},
      {"dist unset", {{"OMBREL_DIST_DIR", kUnset}}, "OMBREL_DIST_DIR is required for the separate web service"},
      {"dist empty", {{"OMBREL_DIST_DIR", ""}}, "OMBREL_DIST_DIR must be an absolute path"},
      {"dist without index", {{"OMBREL_DIST_DIR", "/"}}, "OMBREL_DIST_DIR must contain the built web index.html"},
      {"no agent turns", {{"OMBREL_MAX_AGENT_TURNS", "0"}},
       "OMBREL_MAX_AGENT_TURNS must be a whole number from 1 to 1024"},
      {"agent turns not a number", {{"OMBREL_MAX_AGENT_TURNS", "many"}},
       "OMBREL_MAX_AGENT_TURNS must be a whole number from 1 to 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefusalTree tree;
    auto env = tree.env();
    for (const auto& [k, v] : c.overrides) {
      if (v == kUnset) env.erase(k);
      else env[k] = v;
    }
    expect_refusal(env, c.line);
  }
}

TEST(StartupRefusal, PrivateStoreAndDataDirectory) {
  {
    RefusalTree tree;
    tree.dir.write("home/.tovrin/ombrel/store.json", "{}");
    expect_refusal(tree.env(),
                   "this HOME has an existing private Ombrel store; use a separate OS account for the public companion");
  }
  {
    RefusalTree tree;
    auto env = tree.env();
    env["OMBREL_DATA_DIR"] = tree.home + "//.tovrin/./ombrel/";
    expect_refusal(env, "OMBREL_DATA_DIR must not be the private Ombrel data directory");
  }
  {
    RefusalTree tree;
    std::filesystem::create_directories(tree.home + "/.tovrin");
    std::filesystem::create_directory_symlink(tree.home + "/.tovrin", tree.dir.str() + "/agent-link");
    auto env = tree.env();
    env["TOVRIN_HOME"] = tree.dir.str() + "/agent-link";
    tree.dir.mkdir("home/index-as-dir/index.html");
    env["OMBREL_DIST_DIR"] = tree.home + "/index-as-dir";
    // TOVRIN_HOME through a link is accepted; the next guard refuses.
    expect_refusal(env, "OMBREL_DIST_DIR must contain the built web index.html");
  }
}

TEST(StartupRefusal, ACredentialFileThatCannotBeReadIsNeverReplaced) {
  RefusalTree tree;
  const std::string oversized(70 * 1024, 's');
  tree.dir.write("data/session.secret", oversized);
  auto env = tree.env();
  env["AUTH_PASSWORD"] = "operator-password";
  auto result = run_program(ombrel::test::server_binary(), env);
  ASSERT_TRUE(result.status.has_value()) << "server did not exit";
  EXPECT_EQ(result.status->code, 78) << result.err;
  const std::string line = "cannot use the existing " + tree.data +
                           "/session.secret (larger than 65536 bytes); refusing to generate a new one over it\n";
  const auto fatal = result.err.find("[FATAL] ");
  ASSERT_NE(fatal, std::string::npos) << result.err;
  EXPECT_NE(result.err.find(line, fatal), std::string::npos) << result.err;
  std::ifstream in(tree.data + "/session.secret", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), oversized) << "the file is left as it was";
}
