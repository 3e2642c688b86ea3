// The skills listing and a skill file's write, each beside the same required
// work done directly, timed alternately in one run:
//
//   BM_ListingVsPlainPass  list_installed_skills over 1,000 skills in 200
//                          categories (1 KiB SKILL.md each), against a plain
//                          pass over the same tree: opendir/readdir of every
//                          folder, a stat of every entry and of its SKILL.md,
//                          a read of every SKILL.md and the front-matter scan
//                          (target: at most 1.5x)
//   BM_WriteVsDurableSteps write_skill_file of 64 KiB over an existing file,
//                          against lstat of the target, an O_EXCL temporary
//                          file, write, fdatasync, rename and fsync of the
//                          folder (target: at most 1.3x, medians of 200 runs)
//
// Run: build/bench/bench_skills

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "core/files/fs.hpp"
#include "skills/files/installed_skills.hpp"
#include "skills/files/skill_files.hpp"
#include "tovrin/layout.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel;

using bench::PairTimes;
using bench::time_ms;

std::string skill_text(int i) {
  std::string text = "---\nname: skill-" + std::to_string(i) + "\ndescription: Skill number " + std::to_string(i) +
                     "\n---\n# Skill\n\n";
  while (text.size() < 1024) text += "Body text of the skill, line after line.\n";
  text.resize(1024);
  return text;
}

// The front-matter scan the listing does, written plainly.
std::size_t plain_description_length(const std::string& text) {
  std::size_t start = 0;
  bool inside = false;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line == "---") {
      if (inside) break;
      inside = true;
    } else if (inside && line.starts_with("description:")) {
      return line.size() - 12;
    }
  }
  return 0;
}

std::size_t plain_pass(const std::string& dir, int depth) {
  std::size_t found = 0;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return 0;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name.starts_with('.')) continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string skill_md = path + "/SKILL.md";
    if (::stat(skill_md.c_str(), &st) == 0) {
      std::ifstream in(skill_md, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      found += 1 + plain_description_length(text);
    }
    if (depth == 0) found += plain_pass(path, 1);
  }
  ::closedir(listing);
  return found;
}

void BM_ListingVsPlainPass(benchmark::State& state) {
  const std::string home = bench::temp_folder("ombrel-bench-skills-list");
  const std::string skills = home + "/.tovrin/skills";
  for (int i = 0; i < 1000; ++i) {
    const fs::path dir = fs::path(skills) / ("category-" + std::to_string(i % 200)) / ("skill-" + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "SKILL.md", std::ios::binary) << skill_text(i);
  }
  tovrin::LayoutVariables vars;
  vars.home = home;
  const auto layout = tovrin::Layout::resolve(vars);
  if (!layout) {
    state.SkipWithError("no layout");
    return;
  }
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      auto listed = skills::list_installed_skills(*layout);
      if (!listed || listed->size() != 1000) state.SkipWithError("listing failed");
    }));
    times.reference_ms.push_back(time_ms([&] { benchmark::DoNotOptimize(plain_pass(skills, 0)); }));
  }
  times.report(state);
  fs::remove_all(home);
}
BENCHMARK(BM_ListingVsPlainPass)->Iterations(50)->Unit(benchmark::kMillisecond);

void plain_durable_write(const std::string& dir, const std::string& target, const std::string& bytes, int n) {
  struct stat st{};
  (void)::lstat(target.c_str(), &st);
  const std::string temp = dir + "/.plain.tmp-" + std::to_string(n);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::fdatasync(fd);
  ::close(fd);
  ::rename(temp.c_str(), target.c_str());
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dfd);
  ::close(dfd);
}

void BM_WriteVsDurableSteps(benchmark::State& state) {
  const std::string root = bench::temp_folder("ombrel-bench-skills-write");
  const std::string skills = root + "/skills";
  fs::create_directories(skills + "/demo");
  std::ofstream(skills + "/demo/SKILL.md") << "demo\n";
  std::ofstream(skills + "/demo/file.md") << "old\n";
  std::ofstream(skills + "/demo/plain.md") << "old\n";
  const std::string bytes(64 * 1024, 'w');
  PairTimes times;
  int n = 0;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      if (!skills::write_skill_file(skills, "demo", "file.md", bytes, ombrel::core::file_system())) state.SkipWithError("write failed");
    }));
    times.reference_ms.push_back(
        time_ms([&] { plain_durable_write(skills + "/demo", skills + "/demo/plain.md", bytes, ++n); }));
  }
  times.report(state);
  fs::remove_all(root);
}
BENCHMARK(BM_WriteVsDurableSteps)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
