// Chat helpers that run on every send.
//
//   build_recovery_prompt over 100 and 10,000 stored messages: the walk stops
//   at its limits, so the long history should cost about the same.
//   collect_skill_catalog over 200 skills in the root and in each of three
//   profiles, beside a bare loop that lists the same folders and reads the
//   same SKILL.md files.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chat/intake/chat_context.hpp"
#include "chat/send/skills_catalog.hpp"

namespace {

namespace fs = std::filesystem;
namespace chat = ombrel::chat;

std::vector<ombrel::records::Message> history(std::size_t n) {
  std::vector<ombrel::records::Message> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].role = i % 2 == 0 ? ombrel::records::MessageRole::user : ombrel::records::MessageRole::assistant;
    out[i].content = "message " + std::to_string(i) + " " + std::string(180, 'x') + "\n  second line  \n";
  }
  return out;
}

void BM_RecoveryPrompt(benchmark::State& state) {
  const auto messages = history(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(chat::build_recovery_prompt(messages, "what next?", std::string("summary")));
  }
}
BENCHMARK(BM_RecoveryPrompt)->Arg(100)->Arg(10000);

// A platform home with 200 skills in the root and in three profiles; HOME
// points at it for the whole run.
struct SkillsHome {
  fs::path root;
  std::vector<fs::path> skill_dirs;

  SkillsHome() {
    char templ[] = "/tmp/ombrel-bench-skills-XXXXXX";
    root = ::mkdtemp(templ);
    ::setenv("HOME", root.c_str(), 1);
    ::unsetenv("TOVRIN_HOME");
    std::vector<fs::path> roots = {root / ".tovrin/skills"};
    for (const char* p : {"work", "ops", "lab"}) roots.push_back(root / ".tovrin/profiles" / p / "skills");
    for (const auto& r : roots) {
      for (int i = 0; i < 200; ++i) {
        const fs::path dir = r / ("skill-" + std::to_string(i));
        fs::create_directories(dir);
        std::ofstream(dir / "SKILL.md") << "---\nname: Skill " << i << "\ndescription: \"Does thing " << i
                                        << "\"\n---\n\n# Skill\n\n" << std::string(2000, 'b') << "\n";
        skill_dirs.push_back(dir);
      }
    }
  }
  ~SkillsHome() { fs::remove_all(root); }
};

SkillsHome& skills_home() {
  static SkillsHome home;
  return home;
}

void BM_SkillCatalog(benchmark::State& state) {
  skills_home();
  for (auto _ : state) benchmark::DoNotOptimize(chat::collect_skill_catalog(skills_home().root.string()));
}
BENCHMARK(BM_SkillCatalog)->Unit(benchmark::kMicrosecond);

// The floor: list the same folders and read the same files, nothing else.
void BM_SkillFilesBaseline(benchmark::State& state) {
  const auto& home = skills_home();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& dir : {home.root / ".tovrin/skills", home.root / ".tovrin/profiles/work/skills",
                            home.root / ".tovrin/profiles/ops/skills", home.root / ".tovrin/profiles/lab/skills"}) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path() / "SKILL.md");
        std::stringstream text;
        text << in.rdbuf();
        bytes += text.str().size();
      }
    }
    for (const auto& entry : fs::directory_iterator(home.root / ".tovrin/profiles")) benchmark::DoNotOptimize(entry);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SkillFilesBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
