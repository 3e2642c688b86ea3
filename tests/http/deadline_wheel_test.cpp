#include "http/server/deadline_wheel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace ombrel::http::detail {
namespace {

using namespace std::chrono_literals;
using Wheel = DeadlineWheel;
using Time = Wheel::Time;

// An arbitrary moment well away from the clock's epoch, on no tick boundary.
const Time kStart = Time(std::chrono::hours(1000) + 7ms + 123us);

struct Probe final : Wheel::Entry {
  int fired = 0;
  std::function<void()> then;
  void on_deadline() override {
    ++fired;
    if (then) then();
  }
};

TEST(DeadlineWheel, FiresOnceItsDeadlineHasPassedAndNeverBefore) {
  Wheel wheel;
  Probe probe;
  const Time deadline = kStart + 75s;
  const Time check = wheel.schedule(probe, deadline);
  EXPECT_GE(check, deadline);
  EXPECT_LE(check, deadline + Wheel::kTick);
  EXPECT_TRUE(probe.scheduled());
  // Longer than one turn of the wheel: the first looks find it not yet due.
  ASSERT_TRUE(wheel.next_check().has_value());
  for (Time now = kStart; now < deadline; now += 1s) wheel.expire(now);
  wheel.expire(deadline - 1ns);
  EXPECT_EQ(probe.fired, 0);
  EXPECT_EQ(wheel.next_check(), check);
  wheel.expire(check);
  EXPECT_EQ(probe.fired, 1);
  EXPECT_FALSE(probe.scheduled());
  EXPECT_EQ(wheel.size(), 0u);
  EXPECT_FALSE(wheel.next_check().has_value());
  wheel.expire(check + 10min);
  EXPECT_EQ(probe.fired, 1);
}

TEST(DeadlineWheel, MovingAndCancellingADeadline) {
  Wheel wheel;
  Probe a, b;
  wheel.schedule(a, kStart + 60s);
  wheel.schedule(b, kStart + 75s);
  // Moved earlier than everything else: the next check follows it.
  const Time early = wheel.schedule(b, kStart + 5s);
  EXPECT_EQ(wheel.next_check(), early);
  EXPECT_EQ(wheel.size(), 2u);
  // Moved later again, then cleared.
  wheel.schedule(b, kStart + 90s);
  wheel.expire(kStart + 30s);
  EXPECT_EQ(b.fired, 0);
  wheel.cancel(a);
  wheel.cancel(a);
  EXPECT_EQ(wheel.size(), 1u);
  wheel.expire(kStart + 70s);
  EXPECT_EQ(a.fired, 0);
  wheel.expire(kStart + 91s);
  EXPECT_EQ(b.fired, 1);
  // A deadline already past fires at the next look.
  wheel.schedule(a, kStart + 1s);
  EXPECT_LE(*wheel.next_check(), kStart + 1s + Wheel::kTick);
  wheel.expire(kStart + 92s);
  EXPECT_EQ(a.fired, 1);
}

TEST(DeadlineWheel, ADeadlineMayCancelOrScheduleEntriesOfItsOwnSlot) {
  Wheel wheel;
  Probe first, second, third;
  const Time deadline = kStart + 10s;
  wheel.schedule(first, deadline);
  wheel.schedule(second, deadline);
  wheel.schedule(third, deadline);
  // Whichever fires first takes the others out, and comes back itself.
  auto take_over = [&](Probe& self) {
    return [&] {
      for (Probe* p : {&first, &second, &third}) {
        if (p != &self) wheel.cancel(*p);
      }
      wheel.schedule(self, deadline + 1s);
    };
  };
  first.then = take_over(first);
  second.then = take_over(second);
  third.then = take_over(third);
  wheel.expire(deadline + Wheel::kTick);
  EXPECT_EQ(first.fired + second.fired + third.fired, 1);
  EXPECT_EQ(wheel.size(), 1u);
  for (Probe* p : {&first, &second, &third}) p->then = nullptr;
  wheel.expire(deadline + 2s);
  EXPECT_EQ(first.fired + second.fired + third.fired, 2);
  EXPECT_EQ(wheel.size(), 0u);
}

// A driver that wakes at next_check() (as the worker's timer does), against
// deadlines set, moved and cleared at random between its wakes: each fires
// once, never before its deadline and never more than a tick after it.
TEST(DeadlineWheel, ADriverFollowingNextCheckMeetsEveryDeadline) {
  std::mt19937_64 random(20260419);
  Wheel wheel;
  constexpr int kEntries = 300;
  std::vector<std::unique_ptr<Probe>> probes;
  std::map<Probe*, Time> wanted;  // the deadline each scheduled probe has now
  Time now = kStart;
  for (int i = 0; i < kEntries; ++i) {
    auto p = std::make_unique<Probe>();
    Probe* raw = p.get();
    p->then = [&, raw] {
      auto it = wanted.find(raw);
      ASSERT_NE(it, wanted.end()) << "fired without a deadline";
      EXPECT_LE(it->second, now) << "fired early";
      wanted.erase(it);
    };
    probes.push_back(std::move(p));
  }
  auto random_delay = [&] {
    // From already past to several turns of the wheel ahead.
    return std::chrono::milliseconds(static_cast<std::int64_t>(random() % 200'000)) - 1s;
  };
  for (int round = 0; round < 2000; ++round) {
    for (int k = 0; k < 5; ++k) {
      Probe* p = probes[random() % kEntries].get();
      if (random() % 4 == 0) {
        wheel.cancel(*p);
        wanted.erase(p);
      } else {
        const Time deadline = now + random_delay();
        wheel.schedule(*p, deadline);
        wanted[p] = deadline;
      }
    }
    ASSERT_EQ(wheel.size(), wanted.size());
    auto next = wheel.next_check();
    ASSERT_EQ(next.has_value(), !wanted.empty());
    if (!next) continue;
    for (const auto& [p, deadline] : wanted) ASSERT_LE(*next, std::max(deadline, now) + Wheel::kTick);
    // The timer fires at its time or somewhat later.
    now = std::max(now, *next) + std::chrono::microseconds(random() % 40'000);
    wheel.expire(now);
    // Within one tick after its deadline a deadline has been met.
    for (const auto& [p, deadline] : wanted) ASSERT_GT(deadline + Wheel::kTick, now) << "missed at its wake";
  }
}

}  // namespace
}  // namespace ombrel::http::detail
