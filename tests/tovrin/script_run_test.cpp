#include "tovrin/script_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/async.hpp"
#include "support/layout.hpp"
#include "support/temp_dir.hpp"
#include "tovrin/discovery.hpp"

namespace ombrel::tovrin {
namespace {

// Prints what the child was given: its arguments, working folder, module
// path, one variable and its standard input.
constexpr std::string_view kEcho =
    "import json, os, sys\n"
    "print(json.dumps({'argv': sys.argv[1:], 'cwd': os.getcwd(), 'path': os.environ.get('PYTHONPATH'),\n"
    "                  'probe': os.environ.get('OM_PROBE'), 'input': sys.stdin.read()}))\n";

nlohmann::json ran_json(ScriptRun run) {
  auto ran = test::run_sync(run_script(std::move(run)));
  EXPECT_TRUE(ran) << ran.error().message;
  if (!ran) return nullptr;
  EXPECT_TRUE(ran->status.success()) << ran->stderr_bytes;
  return nlohmann::json::parse(ran->stdout_bytes);
}

TEST(RunScript, InlineAndFileScriptsGetArgumentsEnvironmentInputAndTheModulePathLast) {
  test::TempDir dir;
  const Layout layout = test::layout_for_home(dir.str());
  auto file = write_embedded_script(layout, kEcho);
  ASSERT_TRUE(file) << file.error().message;

  for (bool inline_script : {true, false}) {
    SCOPED_TRACE(inline_script ? "inline" : "file");
    ScriptRun run;
    run.interpreter = "/usr/bin/python3";
    (inline_script ? run.inline_source : run.file) = inline_script ? std::string(kEcho) : *file;
    run.args = {"a b", "-c"};
    // The module path wins over a PYTHONPATH the caller's changes set.
    run.env("PYTHONPATH", "/caller").env("OM_PROBE", "x").env_remove("OM_PROBE").env("OM_PROBE", "y");
    run.module_path = "/modules";
    run.cwd = dir.str();
    run.input = "request";
    const auto seen = ran_json(std::move(run));
    EXPECT_EQ(seen["argv"], nlohmann::json::array({"a b", "-c"}));
    EXPECT_EQ(seen["cwd"], std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(seen["path"], "/modules");
    EXPECT_EQ(seen["probe"], "y");
    EXPECT_EQ(seen["input"], "request");
  }
}

TEST(RunScript, BoundsOutputAndDiscardsItWhenAsked) {
  ScriptRun loud;
  loud.interpreter = "/usr/bin/python3";
  loud.inline_source = "import sys; sys.stdout.write('x' * 5000); sys.stderr.write('y' * 5000)";
  loud.max_output = 100;
  ScriptRun quiet = loud;
  quiet.discard_output = true;

  auto capped = test::run_sync(run_script(std::move(loud)));
  ASSERT_TRUE(capped) << capped.error().message;
  EXPECT_EQ(capped->stdout_bytes, std::string(100, 'x'));
  EXPECT_EQ(capped->stderr_bytes, std::string(100, 'y'));
  EXPECT_TRUE(capped->stdout_truncated && capped->stderr_truncated);

  auto discarded = test::run_sync(run_script(std::move(quiet)));
  ASSERT_TRUE(discarded) << discarded.error().message;
  EXPECT_TRUE(discarded->status.success());
  EXPECT_TRUE(discarded->stdout_bytes.empty() && discarded->stderr_bytes.empty());
}

TEST(InstallScript, RunsInTheInstallWithItsInterpreterAndModulePath) {
  test::TempDir dir;
  dir.write("home/.tovrin/tovrin-agent/tovrin_cli/models.py", "");
  const std::string install = (dir.path() / "home/.tovrin/tovrin-agent").string();
  const Layout layout = test::layout_of({{"HOME", dir.str() + "/home"}, {"PYTHONPATH", "/extra"}});

  auto script = install_script(layout, kEcho);
  ASSERT_TRUE(script) << script.error().message;
  EXPECT_EQ(script->interpreter, "python3") << "no venv in the install";
  EXPECT_EQ(script->cwd, install);
  EXPECT_EQ(script->module_path, install + ":/extra");
  EXPECT_TRUE(script->inline_source.empty());
  EXPECT_EQ(std::filesystem::path(script->file).parent_path().string(), layout.scripts_dir());

  // A scripts folder that is not ours is refused.
  test::TempDir other;
  std::filesystem::create_directories(other.path() / "home/.tovrin");
  std::filesystem::create_symlink(dir.path(), other.path() / "home/.tovrin/.ombrel-scripts");
  EXPECT_FALSE(install_script(test::layout_for_home(other.str() + "/home"), kEcho));
}

}  // namespace
}  // namespace ombrel::tovrin
