// The plugin doctor's preparation (digest_plugin_tree: the executable's
// digest, the private copy of every plugin file with the tree digest, the
// configuration generation, the command line) over 200 plugin files of
// 20 MiB in all, beside a plain reference doing the same required work:
// the folders made, each file read whole and written to its copy, SHA-256
// over the same record bytes, SHA-256 of the same executable in 64 KiB
// reads, and the copy removed. One of each per iteration, alternately.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "plugins/doctor/doctor_input.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel;

constexpr int kPlugins = 10;
constexpr int kFilesPerPlugin = 20;
constexpr std::size_t kFileBytes = 20 * 1024 * 1024 / (kPlugins * kFilesPerPlugin);
constexpr std::size_t kExecutableBytes = 4 * 1024 * 1024;

struct Fixture {
  fs::path root{bench::temp_folder("ombrel-bench-doctor")};
  fs::path plugins = root / "home" / ".tovrin" / "plugins";
  fs::path exe = root / "agent" / "tovrin-agent" / "tovrin";
  plugins::DoctorEnvironment env;

  Fixture() {
    std::string bytes(kFileBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) & 0xff);
    for (int p = 0; p < kPlugins; ++p) {
      const fs::path dir = plugins / ("plugin" + std::to_string(p)) / "lib";
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerPlugin; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".py")) << bytes;
    }
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << std::string(kExecutableBytes, 'x');
    fs::permissions(exe, fs::perms::owner_all);
    fs::create_directories(root / "tmp");
    env.path = exe.parent_path().string();
    env.home = (root / "home").string();
    env.tmpdir = (root / "tmp").string();
  }
  ~Fixture() { fs::remove_all(root); }
};

std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

void record(core::Sha256& h, std::string_view tag, std::string_view path, std::string_view value) {
  for (std::string_view field : {tag, path, value}) {
    h.update(le64(field.size()));
    h.update(field);
  }
}

std::string read_whole(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) got += static_cast<std::size_t>(::read(fd, out.data() + got, out.size() - got));
  ::close(fd);
  return out;
}

// The copy, walked in name order as the preparation does.
void copy_tree(const fs::path& from, const fs::path& to, const std::string& rel, core::Sha256& h) {
  ::mkdir(to.c_str(), 0700);
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(from)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    const std::string name = e.filename().string();
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (fs::is_directory(e)) {
      record(h, "directory_start", path, {});
      copy_tree(e, to / name, path, h);
      record(h, "directory_end", path, {});
    } else {
      const std::string content = read_whole(e);
      record(h, "file", path, content);
      const int fd = ::open((to / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ::write(fd, content.data(), content.size());
      ::close(fd);
    }
  }
}

std::string reference(const Fixture& fx) {
  core::Sha256 exe_digest;
  const int fd = ::open(fx.exe.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buffer(65536, '\0');
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    exe_digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  const fs::path copy = fx.root / "tmp" / "reference-copy";
  ::mkdir(copy.c_str(), 0700);
  ::mkdir((copy / "plugins").c_str(), 0700);
  core::Sha256 tree;
  tree.update(std::string_view("ombrel-plugin-tree-v1\0", 22));
  record(tree, "root_start", {}, le64(0));
  copy_tree(fx.plugins, copy / "plugins" / "0", {}, tree);
  record(tree, "root_end", {}, le64(0));
  std::string out = core::hex_encode(core::digest_bytes(tree.finish())) +
                    core::hex_encode(core::digest_bytes(exe_digest.finish()));
  fs::remove_all(copy);
  return out;
}

void BM_DigestPluginTree(benchmark::State& state) {
  Fixture fx;
  bench::PairTimes times;
  std::string subject_digest, reference_digest;
  for (auto _ : state) {
    times.subject_ms.push_back(bench::time_ms([&] {
      auto input = plugins::digest_plugin_tree(fx.env, {}, "/proc");
      if (!input) state.SkipWithError("preparation failed");
      else subject_digest = input->plugin_digest + input->runtime_sha;
    }));
    times.reference_ms.push_back(bench::time_ms([&] { reference_digest = reference(fx); }));
  }
  if (subject_digest != reference_digest) state.SkipWithError("the reference computed another digest");
  times.report(state);
}
BENCHMARK(BM_DigestPluginTree)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
