#include "core/files/file_cache.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/coarse_times_file_system.hpp"
#include "support/scoped_file_system.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes `bytes` at the start of the file, in place: same inode, and the
// same size when `bytes` is as long as what it covers.
void overwrite(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A cache of each file's text ("none" parses to no value) on a manual clock
// and a file system whose times the test moves, counting its parses.
struct CacheRig {
  explicit CacheRig(FileCacheLimits limits = {})
      : cache(clock, limits, [this](std::string_view bytes) -> std::optional<std::string> {
          ++parses;
          if (bytes == "none") return std::nullopt;
          return std::string(bytes);
        }) {
    files.set_tick(kTick);
  }
  // The clock `after` past the file system's tick.
  void at(Clock::Duration after) { clock.set_wall(kTick + after); }
  std::optional<std::string> text(const fs::path& path) {
    auto found = cache.get(path.string());
    if (!found.value) return std::nullopt;
    return *found.value;
  }

  static constexpr auto kTick = Clock::WallTime(std::chrono::seconds(1'800'000'000));
  test::TempDir dir;
  test::CoarseTimesFileSystem files;
  test::ScopedFileSystem installed{files};
  ManualClock clock{kTick + 10s};
  std::atomic<int> parses{0};
  ParsedFileCache<std::string> cache;
};

TEST(ParsedFileCache, AnUnchangedFileIsReadAndParsedOnce) {
  CacheRig rig;
  const auto path = rig.dir.write("config.yaml", "model: a\n");
  const auto none = rig.dir.write("other.yaml", "none");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.text(path), "model: a\n");
    auto found = rig.cache.get(none.string());
    EXPECT_TRUE(found.regular_file);
    EXPECT_EQ(found.value, nullptr) << "bytes that give no value";
  }
  EXPECT_EQ(rig.parses, 2);
  EXPECT_EQ(rig.files.opens(path.string()), 1);
  EXPECT_EQ(rig.files.opens(none.string()), 1);
}

// Each change, made after the file was read, is seen at the next lookup.
TEST(ParsedFileCache, EachChangeIsSeenAtTheNextLookup) {
  struct Case {
    const char* name;
    // The clock past the file system's tick while the file is read; within
    // the settle window, a write in the same tick leaves the times as they
    // were.
    Clock::Duration read_after;
    std::function<void(CacheRig&, const fs::path&)> change;
    std::optional<std::string> seen;
  };
  const Case cases[] = {
      {"one byte changed in place, in a later tick", 10s,
       [](CacheRig& rig, const fs::path& path) {
         rig.files.set_tick(CacheRig::kTick + 5s);
         rig.at(15s);
         overwrite(path, "model: b");
       },
       "model: b\n"},
      {"one byte appended", 10s, [](CacheRig&, const fs::path& path) { std::ofstream(path, std::ios::app) << "x"; },
       "model: a\nx"},
      {"a same-size rewrite within one tick", 500ms,
       [](CacheRig&, const fs::path& path) { overwrite(path, "model: c"); }, "model: c\n"},
      {"another file renamed over it", 10s,
       [](CacheRig& rig, const fs::path& path) {
         fs::rename(rig.dir.write("config.yaml.new", "model: d\n"), path);
       },
       "model: d\n"},
      {"deleted", 10s, [](CacheRig&, const fs::path& path) { fs::remove(path); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CacheRig rig;
    rig.at(c.read_after);
    const auto path = rig.dir.write("config.yaml", "model: a\n");
    EXPECT_EQ(rig.text(path), "model: a\n");
    EXPECT_EQ(rig.text(path), "model: a\n");
    c.change(rig, path);
    EXPECT_EQ(rig.text(path), c.seen);
  }
}

TEST(ParsedFileCache, AFileChangedWithinTheSettleWindowIsReadAtEveryLookup) {
  CacheRig rig;
  const auto path = rig.dir.write("config.yaml", "model: a\n");
  rig.at(1900ms);
  EXPECT_EQ(rig.text(path), "model: a\n");
  EXPECT_EQ(rig.text(path), "model: a\n");
  EXPECT_EQ(rig.files.opens(path.string()), 2);
  rig.at(2s);
  EXPECT_EQ(rig.text(path), "model: a\n");
  EXPECT_EQ(rig.text(path), "model: a\n");
  EXPECT_EQ(rig.files.opens(path.string()), 3) << "kept once two seconds have passed";
  // A file stamped ahead of the clock is as new as one stamped now.
  rig.files.set_tick(CacheRig::kTick + 1h);
  EXPECT_EQ(rig.text(path), "model: a\n");
  EXPECT_EQ(rig.text(path), "model: a\n");
  EXPECT_EQ(rig.files.opens(path.string()), 5);
}

TEST(ParsedFileCache, AClockSteppedBackDropsWhatWasKept) {
  CacheRig rig;
  const auto path = rig.dir.write("config.yaml", "model: a\n");
  EXPECT_EQ(rig.text(path), "model: a\n");
  rig.at(5s);
  EXPECT_EQ(rig.text(path), "model: a\n");
  EXPECT_EQ(rig.text(path), "model: a\n");
  EXPECT_EQ(rig.files.opens(path.string()), 2);
}

TEST(ParsedFileCache, OnlyTheMostRecentlyUsedFilesAreKept) {
  CacheRig rig(FileCacheLimits{1024, 2});
  const auto a = rig.dir.write("a", "a");
  const auto b = rig.dir.write("b", "b");
  const auto c = rig.dir.write("c", "c");
  rig.text(a);
  rig.text(b);
  rig.text(a);
  rig.text(c);  // b goes
  EXPECT_EQ(rig.cache.size(), 2u);
  rig.text(a);
  rig.text(c);
  EXPECT_EQ(rig.parses, 3);
  EXPECT_EQ(rig.text(b), "b");
  EXPECT_EQ(rig.parses, 4);
}

TEST(ParsedFileCache, NoValueForWhatIsNoReadableRegularFile) {
  CacheRig rig(FileCacheLimits{8, 16});
  const auto folder = rig.dir.mkdir("folder");
  const auto fifo = rig.dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto large = rig.dir.write("large", "123456789");
  const auto linked = rig.dir.path() / "linked";
  fs::create_symlink(rig.dir.write("target", "target"), linked);
  struct Case {
    fs::path path;
    bool regular_file;
    std::optional<std::string> value;
  } cases[] = {{rig.dir.path() / "missing", false, std::nullopt},
               {folder, false, std::nullopt},
               {fifo, false, std::nullopt},
               {large, true, std::nullopt},
               {linked, true, "target"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto found = rig.cache.get(c.path.string());
    EXPECT_EQ(found.regular_file, c.regular_file);
    EXPECT_EQ(found.value ? std::optional(*found.value) : std::nullopt, c.value);
  }
  EXPECT_EQ(rig.files.opens(fifo.string()), 0) << "never opened";
}

}  // namespace
}  // namespace ombrel::core
