#pragma once

// What several benchmarks share: an io_context run by a thread of its own,
// as a server worker, a fresh temporary folder and a positive whole number
// from the environment.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "store/store_writes.hpp"

namespace ombrel::bench {

struct IoThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
    thread.join();
  }
  // Runs `task` there and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
};

// A new folder "<tmp>/<stem>-XXXXXX"; the benchmark ends if none can be made.
inline std::string temp_folder(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// The variable's value when it is a positive whole number, else `fallback`.
inline int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// Two sides timed alternately, one of each per iteration, so a machine whose
// load changes during the run slows both alike; the ratio is of the medians.
struct PairTimes {
  std::vector<double> subject_ms;
  std::vector<double> reference_ms;
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  void report(benchmark::State& state) const {
    const double subject = median(subject_ms);
    const double reference = median(reference_ms);
    state.counters["subject_ms"] = subject;
    state.counters["reference_ms"] = reference;
    state.counters["ratio"] = reference > 0 ? subject / reference : 0;
  }
};

template <class F>
double time_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The 99th percentile of `v` (0 when empty).
inline double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() * 99 / 100];
}

// Times of `n` takes of the store's write lock (each flips one setting), in
// ms, on an I/O thread of their own, 200 us apart. `service` is a store
// service pointer.
template <class StoreService>
std::vector<double> store_writer_waits(const StoreService& service, int n) {
  IoThread io;
  std::vector<double> waits;
  waits.reserve(n);
  for (int i = 0; i < n; ++i) {
    waits.push_back(time_ms([&] {
      io.run([&]() -> boost::asio::awaitable<int> {
        auto locked = co_await service->store()->write(store::StoreWriteKey{});
        locked->config.sidebar_collapsed = !locked->config.sidebar_collapsed;
        co_return 0;
      }());
    }));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return waits;
}

// Runs the coroutine `make()` returns on one of the runtime's contexts and
// waits for it: milliseconds of wall time.
template <class Make>
double run_ms(core::Runtime& runtime, Make make) {
  std::promise<void> done;
  const auto t0 = std::chrono::steady_clock::now();
  boost::asio::co_spawn(
      runtime.next_context(),
      [&]() -> boost::asio::awaitable<void> {
        co_await make();
        done.set_value();
      },
      boost::asio::detached);
  done.get_future().wait();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace ombrel::bench
