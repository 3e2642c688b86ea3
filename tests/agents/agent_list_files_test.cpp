// The default agent's files as GET /api/agents reads them at every request:
// parsed once while unchanged, and each change seen at the next listing.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "agents/agents_fixture.hpp"
#include "core/time/clock.hpp"
#include "support/coarse_times_file_system.hpp"
#include "support/scoped_file_system.hpp"

namespace ombrel::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentsServer;
using testing::Json;

const Json kRootSpec = {{"root",
                         {{"config_text", "model:\n  default: m1\n  provider: p1\n"},
                          {"soul", "You are **Kivo**.\n"}}}};

void overwrite(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// kivo's record in a listing.
Json kivo(AgentsServer& s) {
  const Json list = s.ok("GET", "/api/agents");
  const Json* found = testing::find_id(list, "kivo");
  return found ? *found : Json();
}

TEST(AgentListFiles, EachChangeOfTheDefaultAgentsFilesShowsAtTheNextListing) {
  constexpr auto kTick = core::Clock::WallTime(std::chrono::seconds(1'800'000'000));
  struct Case {
    const char* name;
    // The clock past the file system's tick while the files are read.
    core::Clock::Duration read_after;
    std::function<void(test::CoarseTimesFileSystem&, const fs::path& root)> change;
    Json expected;  // members of kivo's record after the change
  };
  const Case cases[] = {
      {"one byte of config.yaml changed in place, in a later tick", 10s,
       [&](test::CoarseTimesFileSystem& files, const fs::path& root) {
         files.set_tick(kTick + 1s);
         overwrite(root / "config.yaml", "model:\n  default: m2");
       },
       {{"model", "m2"}, {"provider", "p1"}, {"state", "online"}}},
      {"a same-size rewrite of config.yaml within one tick", 500ms,
       [](test::CoarseTimesFileSystem&, const fs::path& root) {
         overwrite(root / "config.yaml", "model:\n  default: m3");
       },
       {{"model", "m3"}}},
      {"a config.yaml renamed over it", 10s,
       [](test::CoarseTimesFileSystem&, const fs::path& root) {
         std::ofstream(root / "config.yaml.new") << "model:\n  default: m4\n  provider: p4\n";
         fs::rename(root / "config.yaml.new", root / "config.yaml");
       },
       {{"model", "m4"}, {"provider", "p4"}}},
      {"config.yaml deleted", 10s,
       [](test::CoarseTimesFileSystem&, const fs::path& root) { fs::remove(root / "config.yaml"); },
       {{"model", "unknown"}, {"provider", "unknown"}, {"state", "offline"}}},
      {"one byte of SOUL.md changed in place, in a later tick", 10s,
       [&](test::CoarseTimesFileSystem& files, const fs::path& root) {
         files.set_tick(kTick + 1s);
         overwrite(root / "SOUL.md", "You are **Kiva");
       },
       {{"name", "Kiva"}, {"model", "m1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CoarseTimesFileSystem files;
    files.set_tick(kTick);
    test::ScopedFileSystem installed(files);
    core::ManualClock clock(kTick + c.read_after);
    AgentsServer s(kRootSpec, "agents", false);
    s.files_clock = &clock;
    s.start();
    const fs::path root = s.platform.home().tovrin_home;
    const std::string config = (root / "config.yaml").string();

    Json before = kivo(s);
    EXPECT_EQ(before.at("model"), "m1");
    EXPECT_EQ(before.at("name"), "Kivo");
    kivo(s);
    // The first listing reads the files twice (for kivo, then for the first
    // population's scan), the second once more: read each time only within
    // the settle window.
    EXPECT_EQ(files.opens(config), c.read_after < 2s ? 3 : 1);

    c.change(files, root);
    clock.advance(1s);
    const Json after = kivo(s);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(after.at(key), value) << key;
  }
}

}  // namespace
}  // namespace ombrel::agents
