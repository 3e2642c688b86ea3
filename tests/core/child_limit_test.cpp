#include "core/process/child_limit.hpp"
#include "core/process/run.hpp"
#include "core/process/spawn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/time/clock.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

// A namespace of its own: the test sources of this folder compile together.
namespace ombrel::child_limit_test {
namespace {

using namespace std::chrono_literals;
using namespace core::process;
using core::ManualClock;
using Outcome = std::expected<RunOutput, RunError>;

Command shell(std::string script) {
  Command c("/bin/sh");
  c.arg("-c").arg(std::move(script));
  return c;
}

// The limit every run() of one test waits on; none again afterwards.
class InstalledLimit {
 public:
  explicit InstalledLimit(std::size_t slots) { set_child_limit(std::make_shared<ChildLimit>(slots)); }
  ~InstalledLimit() { set_child_limit(nullptr); }
  InstalledLimit(const InstalledLimit&) = delete;
  InstalledLimit& operator=(const InstalledLimit&) = delete;
};

// How many children were between their start and their group's end at once:
// the spawner reports the start once the child exists and the end once it
// has been reaped, so this is at least how many were alive together.
class AliveCount final : public ChildRecorder {
 public:
  void started(const ProcessIdentity&) override {
    std::lock_guard lock(mutex_);
    most_ = std::max(most_, ++now_);
    ++starts_;
  }
  void ended(const ProcessIdentity&) override {
    std::lock_guard lock(mutex_);
    --now_;
  }
  std::size_t most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  std::size_t starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t now_ = 0;
  std::size_t most_ = 0;
  std::size_t starts_ = 0;
};

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

// A child that says it started and then waits until `go` exists.
Command held_until(const std::filesystem::path& started, const std::filesystem::path& go) {
  return shell("touch '" + started.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done");
}

TEST(ChildLimit, FourSlotsPerWorkerAndNeverFewerThanEight) {
  struct Case {
    std::size_t workers;
    std::size_t slots;
  };
  for (const Case& c : {Case{0, 8}, Case{1, 8}, Case{2, 8}, Case{3, 12}, Case{15, 60}, Case{64, 256}}) {
    EXPECT_EQ(child_limit_for(c.workers), c.slots) << c.workers;
  }
}

TEST(ChildLimit, ManyRunsAtOnceNeverOutnumberTheSlotsAndAllEnd) {
  constexpr std::size_t kSlots = 3;
  constexpr int kRuns = 40;
  auto alive = std::make_shared<AliveCount>();
  set_child_recorder(alive);
  struct Uninstall {
    ~Uninstall() { set_child_recorder(nullptr); }
  } uninstall;
  InstalledLimit limit(kSlots);

  // Spread over several contexts, as requests are over the workers.
  std::vector<std::unique_ptr<test::ContextThread>> contexts;
  for (int i = 0; i < 4; ++i) contexts.push_back(std::make_unique<test::ContextThread>());
  std::vector<std::future<Outcome>> runs;
  for (int i = 0; i < kRuns; ++i) {
    RunOptions options;
    options.deadline = 120s;
    runs.push_back(contexts[i % contexts.size()]->spawn(run(shell("sleep 0.02; echo " + std::to_string(i)), options)));
  }
  for (int i = 0; i < kRuns; ++i) {
    Outcome outcome = test::get(runs[i]);
    ASSERT_TRUE(outcome) << i << ": " << outcome.error().message;
    EXPECT_TRUE(outcome->status.success()) << i;
    EXPECT_EQ(outcome->stdout_bytes, std::to_string(i) + "\n");
  }
  EXPECT_EQ(alive->starts(), static_cast<std::size_t>(kRuns));
  EXPECT_LE(alive->most(), kSlots);
}

TEST(ChildLimit, WaitersGoInArrivalOrderAndTheWaitCountsAgainstTheDeadline) {
  test::TempDir dir;
  const auto started = dir.path() / "holder-started";
  const auto go = dir.path() / "go";
  const auto order = dir.path() / "order";
  InstalledLimit limit(1);
  ManualClock clock;
  test::ContextThread context;

  auto holder = context.spawn(run(held_until(started, go)));
  ASSERT_TRUE(test::wait_until([&] { return present(started); }));

  // Waiting past its deadline ends it as the deadline would have, and no
  // child of it ever starts.
  RunOptions short_wait;
  short_wait.deadline = 5s;
  short_wait.deadline_clock = &clock;
  auto expired = context.spawn(run(shell("touch '" + (dir.path() / "never").string() + "'"), short_wait));
  ASSERT_TRUE(test::wait_until([&] { return clock.sleeper_count() == 1; }));
  clock.advance(5s);
  Outcome timed_out = test::get(expired);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, RunError::Kind::kTimedOut);

  // Two more queue up, the first with 10 s of which 4 pass in the queue.
  const auto asked = clock.mono_now();
  RunOptions first;
  first.deadline = 10s;
  first.deadline_clock = &clock;
  const auto first_started = dir.path() / "first-started";
  auto first_run = context.spawn(run(
      shell("echo first >> '" + order.string() + "'; touch '" + first_started.string() + "'; sleep 60"), first));
  ASSERT_TRUE(test::wait_until([&] { return clock.sleeper_count() == 1; }));
  RunOptions second;
  second.deadline = 100s;
  second.deadline_clock = &clock;
  auto second_run = context.spawn(run(shell("echo second >> '" + order.string() + "'"), second));
  ASSERT_TRUE(test::wait_until([&] { return clock.sleeper_count() == 2; }));
  clock.advance(4s);

  touch(go);
  Outcome held = test::get(holder);
  ASSERT_TRUE(held) << held.error().message;
  // The first one's child runs on what was left of its 10 s.
  ASSERT_TRUE(test::wait_until([&] { return present(first_started) && clock.next_deadline() == asked + 10s; }))
      << "next deadline " << (clock.next_deadline() - asked).count();
  clock.advance(6s);
  Outcome first_outcome = test::get(first_run);
  ASSERT_FALSE(first_outcome);
  EXPECT_EQ(first_outcome.error().kind, RunError::Kind::kTimedOut);
  Outcome second_outcome = test::get(second_run);
  ASSERT_TRUE(second_outcome) << second_outcome.error().message;

  EXPECT_EQ(read_text(order), "first\nsecond\n");
  EXPECT_FALSE(present(dir.path() / "never"));
}

}  // namespace
}  // namespace ombrel::child_limit_test
