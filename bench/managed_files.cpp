// The managed files' gateway operations, each beside the same required work
// done by hand, in one run (both sides timed alternately):
//
//   BM_ListingVsDirect    list_managed_directory on a folder of 10,000 text
//                         files, against the same registry read and root
//                         open, opendir on a fresh descriptor of the folder,
//                         readdir, the deny test as plain string compares,
//                         openat with the same flags, fstat and close for
//                         each entry until 300 are kept, and a stable sort of
//                         the 300 lower-cased names (target: at most 1.5x)
//   BM_DownloadVsDirect   read_managed_download of a 1 MiB text file, against
//                         the same registry read and root open, openat
//                         component by component with O_NOFOLLOW, fstat, one
//                         read, a NUL scan and the UTF-8 check (target: at
//                         most 1.3x)
//
// Each reports the subject's and the reference's median time and their
// ratio. Files live under $TMPDIR (or /tmp) and are read from the page cache.
//
// Run: build/bench/bench_managed_files

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "core/files/fs.hpp"
#include "core/stable_sort.hpp"
#include "core/text/text.hpp"
#include "core/text/unicode.hpp"
#include "files/gateway/gateway_routes.hpp"
#include "files/roots.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel;
using bench::PairTimes;
using bench::time_ms;

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
const records::ManagedFileScope kScope{"local", "default", "local", records::ManagedFileLocality::remote};

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A home with its agent home and registry, and a root "docs" beside it
// holding a folder of 10,000 files and a 1 MiB text file.
struct Tree {
  std::string base = bench::temp_folder("ombrel-bench-files");
  files::FilePlaces places{base + "/home", base + "/home/.tovrin", static_cast<uid_t>(-1),
                           &ombrel::core::file_system()};
  Tree() {
    const std::string docs = base + "/work/docs";
    write_text(places.agent_home + "/ombrel-files.json",
               R"({"version":1,"roots":[{"id":"docs","label":"Docs","path":")" + docs + R"(","kind":"project"}]})");
    for (int i = 0; i < 10'000; ++i) write_text(docs + "/big/file-" + std::to_string(i) + ".md", "text");
    std::string mib;
    mib.reserve(1 << 20);
    while (mib.size() < (1u << 20)) mib += "a line of text \xe2\x82\xac\n";
    mib.resize(1 << 20);
    write_text(docs + "/data/notes.txt", mib);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  const files::ResolvedFileRoot& root_of(const files::FileRoots& roots) const { return roots.front(); }
};

bool plain_denied(std::string_view name) {
  return name == ".env" || name == ".ssh" || name == "id_rsa" || name.starts_with(".env.") ||
         name.find("token") != std::string_view::npos || name.find("secret") != std::string_view::npos ||
         name.find("credential") != std::string_view::npos || name.ends_with(".db");
}

void direct_listing(const Tree& tree) {
  auto roots = files::load_file_roots(tree.places, "default");
  const int dir_fd = ::openat(roots->front().dir_fd(), "big", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = ::fdopendir(dir_fd);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (names.size() >= 300) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || plain_denied(e->d_name)) continue;
    const int fd = ::openat(::dirfd(dir), e->d_name, kOpenFlags);
    if (fd < 0) continue;
    struct stat st{};
    ::fstat(fd, &st);
    ::close(fd);
    names.push_back(core::to_lower_full(e->d_name));
  }
  ::closedir(dir);
  core::stable_sort(names.begin(), names.end(), std::less<>());
  benchmark::DoNotOptimize(names);
}

void direct_download(const Tree& tree) {
  auto roots = files::load_file_roots(tree.places, "default");
  const int data = ::openat(roots->front().dir_fd(), "data", kOpenFlags);
  const int fd = ::openat(data, "notes.txt", kOpenFlags);
  ::close(data);
  struct stat st{};
  ::fstat(fd, &st);
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t n = ::read(fd, bytes.data(), bytes.size());
  ::close(fd);
  const bool ok = n == st.st_size && std::memchr(bytes.data(), '\0', bytes.size()) == nullptr &&
                  core::is_valid_utf8(bytes);
  benchmark::DoNotOptimize(ok);
}

void BM_ListingVsDirect(benchmark::State& state) {
  const Tree tree;
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      auto listing = files::list_managed_directory(tree.places, kScope, "docs", "big");
      if (!listing || listing->entries.size() != 300) state.SkipWithError("listing failed");
      benchmark::DoNotOptimize(listing);
    }));
    times.reference_ms.push_back(time_ms([&] { direct_listing(tree); }));
  }
  times.report(state);
}
BENCHMARK(BM_ListingVsDirect)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_DownloadVsDirect(benchmark::State& state) {
  const Tree tree;
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      auto download = files::read_managed_download(tree.places, kScope, "docs", "data/notes.txt");
      if (!download || download->bytes.size() != (1u << 20)) state.SkipWithError("download failed");
      benchmark::DoNotOptimize(download);
    }));
    times.reference_ms.push_back(time_ms([&] { direct_download(tree); }));
  }
  times.report(state);
}
BENCHMARK(BM_DownloadVsDirect)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
