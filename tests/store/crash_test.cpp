// Crash safety: a process killed with SIGKILL in the middle of a stream of
// saves leaves a store file that loads and holds at least the last state a
// save reported as done.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "core/time/clock.hpp"
#include "store/app_store.hpp"
#include "store/persist/load.hpp"
#include "store/persist/save.hpp"
#include "store/store_writes.hpp"
#include "store_fixture.hpp"

namespace store = ombrel::store;
namespace records = ombrel::records;
using ombrel::test::StoreEnv;
using ombrel::test::at;

namespace {

// A store of a few hundred kilobytes, so that a kill often lands inside a
// write.
store::AppStore store_for(std::uint64_t generation) {
  store::AppStore s;
  s.config.theme = "save-" + std::to_string(generation);
  for (int i = 0; i < 40; ++i) {
    records::Session session;
    session.id = "session-" + std::to_string(i);
    session.name = "Session " + std::to_string(i);
    session.agent_id = "kivo";
    session.created_at = at(1'700'000'000);
    session.updated_at = at(1'700'000'000 + static_cast<std::int64_t>(generation));
    s.sessions[session.id] = session;
    auto& list = s.messages[session.id];
    for (int m = 0; m < 20; ++m) {
      records::Message msg;
      msg.id = session.id + "-m" + std::to_string(m);
      msg.session_id = session.id;
      msg.role = m % 2 == 0 ? records::MessageRole::user : records::MessageRole::assistant;
      msg.content = std::string(200, static_cast<char>('a' + (generation + m) % 26));
      msg.created_at = at(1'700'000'000 + m);
      list.push_back(std::move(msg));
    }
  }
  return s;
}

[[noreturn]] void run_child(store::StoreService& service, int report_fd) {
  for (std::uint64_t generation = 1;; ++generation) {
    if (!store::save_store(service, store_for(generation))) _exit(3);
    // Reported only once the save has returned.
    if (::write(report_fd, &generation, sizeof generation) != static_cast<ssize_t>(sizeof generation)) _exit(4);
  }
}

std::uint64_t theme_generation(const std::string& theme) {
  if (!theme.starts_with("save-")) return 0;
  return std::stoull(theme.substr(5));
}

}  // namespace

TEST(StoreCrash, KilledMidStreamOfSavesLosesNothingReportedDone) {
  // The seed is printed so a failing schedule can be replayed with
  // OMBREL_TEST_SEED=<seed>.
  std::uint32_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("OMBREL_TEST_SEED"); fixed != nullptr && *fixed != '\0') {
    seed = static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
  }
  std::printf("StoreCrash seed: %u\n", static_cast<unsigned>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StoreEnv env;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
      ::close(fds[0]);
      run_child(*env.service, fds[1]);
    }
    ::close(fds[1]);

    const std::uint64_t kill_after = std::uniform_int_distribution<std::uint64_t>(1, 25)(rng);
    std::uint64_t last_done = 0;
    while (last_done < kill_after) {
      std::uint64_t g = 0;
      const ssize_t n = ::read(fds[0], &g, sizeof g);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_EQ(n, static_cast<ssize_t>(sizeof g)) << "the saving child stopped early";
      last_done = g;
    }
    // Land somewhere inside the next save.
    ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: status " << status;
    // Saves that completed before the kill but were read after it.
    for (;;) {
      std::uint64_t g = 0;
      const ssize_t n = ::read(fds[0], &g, sizeof g);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof g)) break;
      last_done = g;
    }
    ::close(fds[0]);

    auto loaded = store::load_store_at(env.store_path, ombrel::core::real_clock(), env.registry());
    ASSERT_TRUE(loaded) << loaded.error().message;
    const std::uint64_t on_disk = theme_generation(loaded->config.theme);
    EXPECT_GE(on_disk, last_done);
    EXPECT_LE(on_disk, last_done + 1) << "at most the save in flight";
    // Maps keep no order: compare as values.
    EXPECT_TRUE(ombrel::json::parse(store::serialize_app_store(*loaded)).value() ==
                ombrel::json::parse(store::serialize_app_store(store_for(on_disk))).value())
        << "the file holds exactly the state of one save";
    // The interrupted save's temporary file is gone after loading.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(env.data)) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}
