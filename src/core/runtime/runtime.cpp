#include "core/runtime/runtime.hpp"

#include "core/env/env.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <unistd.h>

namespace ombrel::core {

namespace asio = boost::asio;

std::size_t default_worker_count() {
  if (auto v = env_raw("OMBREL_WORKER_THREADS"); v && !v->empty()) {
    std::string_view text(*v);
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc{} && ptr == text.data() + text.size() && n > 0 && n <= 1024) return n;
  }
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 ? static_cast<std::size_t>(cpus) : 1;
}

namespace {

// A worker's context whose pending handlers can be destroyed on their own,
// before any context's services are: a handler left on one worker may hold
// the last reference to an object with I/O objects of another (a server's
// per-worker deadline timers), whose destructors need that worker's
// services still in place.
class WorkerContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void destroy_pending_handlers() { shutdown(); }
};

}  // namespace

struct Runtime::Context {
  // concurrency hint 1: each context is run by one thread only, so Asio can
  // skip its internal locking.
  WorkerContext io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

Runtime::Runtime(std::size_t workers) {
  if (workers == 0) workers = 1;
  contexts_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto ctx = std::make_unique<Context>();
    ctx->guard.emplace(ctx->io.get_executor());
    contexts_.push_back(std::move(ctx));
  }
}

Runtime::~Runtime() {
  stop();
  join();
  // Every context's handlers go before the first context's services do.
  for (auto& ctx : contexts_) ctx->guard.reset();
  for (auto& ctx : contexts_) ctx->io.destroy_pending_handlers();
}

asio::io_context& Runtime::context(std::size_t index) { return contexts_.at(index)->io; }

asio::io_context& Runtime::next_context() {
  return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->io;
}

void Runtime::start() {
  if (!threads_.empty()) return;
  threads_.reserve(contexts_.size());
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] { c->io.run(); });
  }
}

void Runtime::stop() {
  for (auto& ctx : contexts_) {
    ctx->guard.reset();
    ctx->io.stop();
  }
}

void Runtime::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace ombrel::core
