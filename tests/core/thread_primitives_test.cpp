// The per-thread scratch, the thread slot numbers and the once-per-process
// set-up: what each thread sees, and what is left when a thread ends.

#include "core/async/once.hpp"
#include "core/runtime/per_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <set>
#include <thread>
#include <vector>

namespace ombrel::core {
namespace {

struct Counted {
  static inline std::atomic<int> live{0};
  int value = 0;
  Counted() { ++live; }
  ~Counted() { --live; }
};

TEST(ThreadScratch, OnePerThreadKeptUntilTheThreadEnds) {
  Counted& mine = thread_scratch<Counted>();
  mine.value = 7;
  EXPECT_EQ(&thread_scratch<Counted>(), &mine) << "the same object on every call of a thread";
  EXPECT_EQ(thread_scratch<Counted>().value, 7);

  const int before = Counted::live.load();
  const Counted* other = nullptr;
  int other_value = -1;
  int live_inside = 0;
  std::thread worker([&] {
    other = &thread_scratch<Counted>();
    other_value = thread_scratch<Counted>().value;
    live_inside = Counted::live.load();
  });
  worker.join();
  EXPECT_NE(other, &mine);
  EXPECT_EQ(other_value, 0) << "a thread starts from a fresh value";
  EXPECT_EQ(live_inside, before + 1);
  EXPECT_EQ(Counted::live.load(), before) << "the thread's value is destroyed when it ends";
  EXPECT_EQ(mine.value, 7) << "another thread's use leaves this one's alone";
}

TEST(ThreadSlotIndex, FixedPerThreadAndDistinctBetweenThreads) {
  const std::size_t mine = thread_slot_index();
  EXPECT_EQ(thread_slot_index(), mine);
  constexpr int kThreads = 8;
  std::vector<std::size_t> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] { seen[static_cast<std::size_t>(i)] = thread_slot_index(); });
  }
  for (auto& t : threads) t.join();
  std::set<std::size_t> distinct(seen.begin(), seen.end());
  distinct.insert(mine);
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads + 1));
}

std::atomic<int> g_setups{0};
void count_setup() { ++g_setups; }

TEST(OncePerProcess, RunsOnceWhicheverThreadsAsk) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { once_per_process<&count_setup>(); });
  for (auto& t : threads) t.join();
  once_per_process<&count_setup>();
  EXPECT_EQ(g_setups.load(), 1);
}

}  // namespace
}  // namespace ombrel::core
