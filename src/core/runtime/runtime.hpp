#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace ombrel::core {

// Worker count: OMBREL_WORKER_THREADS when it holds a positive integer,
// otherwise the number of online CPUs (1 when unknown).
std::size_t default_worker_count();

// One io_context per worker thread. Each context is run by exactly one thread,
// so work posted to a context never migrates; shared primitives resume their
// waiters on the waiter's own executor.
class Runtime {
 public:
  explicit Runtime(std::size_t workers = default_worker_count());
  ~Runtime();  // stops and joins the workers

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t index);
  // Round-robin choice, for spreading new tasks and connections.
  boost::asio::io_context& next_context();

  // Launches the worker threads; they run until stop().
  void start();
  // Asks every context to stop; returns at once.
  void stop();
  // Waits for the worker threads to end.
  void join();

 private:
  struct Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace ombrel::core
