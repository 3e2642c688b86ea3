// The data folder's record of started children: written at the start,
// removed at the group's end, and at the next start every recorded group
// still running as recorded is stopped, while a record whose number now
// names another process signals nothing.

#include "store/logs/child_ledger.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "core/runtime/blocking.hpp"
#include "core/process/proc.hpp"
#include "core/process/spawn.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ombrel::store {
namespace {

namespace fs = std::filesystem;
namespace process = core::process;
using namespace std::chrono_literals;
using Json = nlohmann::json;

bool running(pid_t pid) {
  auto stat = process::read_proc_stat(pid);
  return stat && stat->state != 'Z';
}

pid_t read_pid_file(const fs::path& path) {
  pid_t pid = 0;
  test::wait_until([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid) && pid > 0;
  }, 30s);
  return pid;
}

std::vector<fs::path> records(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// A shell leading its own group that starts a sleeper beside it, both
// waiting long; the sleeper's pid lands in `pid_file`. The shell never
// execs: its executable is the one recorded.
process::Child start_group(const fs::path& pid_file, std::string leader_tail = "wait") {
  process::Command command("/bin/sh");
  command.arg("-c").arg("sleep 250 & echo $! > '" + pid_file.string() + "'; " + leader_tail);
  command.stdin_mode = process::StdinMode::kPipe;
  auto child = process::spawn(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  return std::move(*child);
}

class ChildLedgerTest : public ::testing::Test {
 protected:
  void TearDown() override { process::set_child_recorder(nullptr); }
  test::TempDir dir_;
  fs::path folder_ = child_ledger_dir(dir_.str());
};

TEST_F(ChildLedgerTest, ARecordLivesFromTheStartToTheGroupsEnd) {
  auto ledger = std::make_shared<ChildLedger>(folder_, ombrel::core::default_blocking_pool());
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
  process::set_child_recorder(ledger);
  pid_t leader = 0;
  {
    auto child = start_group(dir_.path() / "sleeper.pid", "read line");
    leader = child.pid();
    const pid_t sleeper = read_pid_file(dir_.path() / "sleeper.pid");
    ledger->flush();
    auto files = records(folder_);
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0]);
    const Json record = Json::parse(in);
    const auto identity = process::read_process_identity(leader);
    ASSERT_TRUE(identity);
    EXPECT_EQ(record["pid"], leader);
    EXPECT_EQ(record["pgid"], leader);
    EXPECT_EQ(record["sid"], ::getsid(0));
    EXPECT_EQ(record["start_ticks"], identity->start_ticks);
    EXPECT_EQ(record["exe"], identity->exe);
    EXPECT_EQ(record["boot_id"], process::boot_id());
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The leader ends by itself; its sleeper keeps the record.
    child.stdin_pipe.reset();
    EXPECT_TRUE(test::run_sync(child.wait()).exited());
    ledger->flush();
    EXPECT_EQ(records(folder_).size(), 1u);
    EXPECT_TRUE(running(sleeper));
  }
  ASSERT_TRUE(test::wait_until([&] {
    ledger->flush();
    return records(folder_).empty();
  }, 30s));
}

// What a crash left: the group still running as recorded is stopped, the
// leader's and its sleeper's alike, even with the leader gone; records
// that name another process (or a stranger's file) go without a signal.
TEST_F(ChildLedgerTest, TheNextStartStopsWhatStillRunsAsRecordedAndNothingElse) {
  ChildLedger ledger(folder_, ombrel::core::default_blocking_pool());
  // Recorded and still running: leader and sleeper.
  auto whole = start_group(dir_.path() / "whole.pid");
  const pid_t whole_sleeper = read_pid_file(dir_.path() / "whole.pid");
  auto whole_identity = process::read_process_identity(whole.pid());
  ASSERT_TRUE(whole_identity);
  ledger.started(*whole_identity);
  // Recorded, its leader ended and reaped, its sleeper left in the group.
  auto orphaned = start_group(dir_.path() / "orphaned.pid", "read line");
  const pid_t orphaned_sleeper = read_pid_file(dir_.path() / "orphaned.pid");
  auto orphaned_identity = process::read_process_identity(orphaned.pid());
  ASSERT_TRUE(orphaned_identity);
  ledger.started(*orphaned_identity);
  orphaned.stdin_pipe.reset();
  test::run_sync(orphaned.wait());
  // The same, but recorded as leading a session of its own: with its leader
  // gone, a later session led by a process that got the same number could
  // not be told from it.
  auto session_led = start_group(dir_.path() / "session.pid", "read line");
  const pid_t session_sleeper = read_pid_file(dir_.path() / "session.pid");
  auto session_identity = process::read_process_identity(session_led.pid());
  ASSERT_TRUE(session_identity);
  session_identity->sid = session_identity->pgid;
  ledger.started(*session_identity);
  session_led.stdin_pipe.reset();
  test::run_sync(session_led.wait());
  // Running, but each record names it wrongly: another start, another
  // executable, another boot.
  auto stranger = start_group(dir_.path() / "stranger.pid");
  const pid_t stranger_sleeper = read_pid_file(dir_.path() / "stranger.pid");
  auto stranger_identity = process::read_process_identity(stranger.pid());
  ASSERT_TRUE(stranger_identity);
  auto other_start = *stranger_identity;
  other_start.start_ticks += 1;
  ledger.started(other_start);
  ledger.flush();
  auto other_exe = *stranger_identity;
  other_exe.exe = "/usr/bin/python3";
  other_exe.start_ticks += 2;  // a file of its own
  ledger.started(other_exe);
  ledger.flush();
  {
    std::ofstream boot(folder_ / "other-boot.json");
    boot << Json{{"pid", stranger_identity->pid}, {"pgid", stranger_identity->pgid}, {"sid", stranger_identity->sid},
                 {"start_ticks", stranger_identity->start_ticks}, {"exe", stranger_identity->exe},
                 {"boot_id", "00000000-0000-0000-0000-000000000000"}}
                .dump();
    std::ofstream garbage(folder_ / "garbage.json");
    garbage << "not json";
    // Numbers no process has: one that would name the stranger once cut to
    // a pid's width, and one that is no integer at all.
    const auto wide = static_cast<std::int64_t>(stranger_identity->pid) + (std::int64_t{1} << 32);
    Json too_wide = {{"pid", wide}, {"pgid", wide}, {"sid", stranger_identity->sid},
                     {"start_ticks", stranger_identity->start_ticks}, {"exe", stranger_identity->exe},
                     {"boot_id", process::boot_id()}};
    std::ofstream(folder_ / "too-wide.json") << too_wide.dump();
    std::string huge = too_wide.dump();
    huge.replace(huge.find(std::to_string(wide)), std::to_string(wide).size(), "1e300");
    std::ofstream(folder_ / "huge.json") << huge;
  }
  ASSERT_EQ(records(folder_).size(), 9u);

  const LeftoverSweep sweep = stop_leftover_children(folder_, 200ms);
  EXPECT_EQ(sweep.stopped, 2u);
  EXPECT_EQ(sweep.dropped, 7u);
  EXPECT_TRUE(records(folder_).empty());
  for (pid_t pid : {whole.pid(), whole_sleeper, orphaned_sleeper}) {
    EXPECT_TRUE(test::wait_until([&] { return !running(pid); }, 30s)) << pid;
  }
  EXPECT_TRUE(running(stranger.pid()));
  EXPECT_TRUE(running(stranger_sleeper));
  EXPECT_TRUE(running(session_sleeper));
  ::kill(-session_identity->pgid, SIGKILL);
}

}  // namespace
}  // namespace ombrel::store
