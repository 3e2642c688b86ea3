#pragma once

// Driving coroutines from synchronous test code.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace ombrel::http {
class Reply;
}

namespace ombrel::test {

namespace detail {

template <class T>
struct Outcome {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
  bool done = false;
};

template <class T>
boost::asio::awaitable<void> capture(boost::asio::awaitable<T> task, Outcome<T>* out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value = true;
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

// Runs `io` on the calling thread until `done`; throws when the context runs
// out of work first (the coroutine can never complete).
void drive(boost::asio::io_context& io, const bool& done);

// Starts `task` detached on `io`. The templates here wrap every task into an
// awaitable<void> and start it through this one function, so no test file
// instantiates co_spawn itself.
void spawn_detached(boost::asio::io_context& io, boost::asio::awaitable<void> task);

}  // namespace detail

// Runs the handlers that are ready on `io` from the calling thread, as
// io_context::poll() does, but also after the context ran out of work earlier
// (which leaves it stopped until restarted).
void poll(boost::asio::io_context& io);

// Runs `task` on `io`, driving the context from the calling thread until the
// task completes. Returns its value or rethrows its exception.
template <class T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  detail::Outcome<T> out;
  detail::spawn_detached(io, detail::capture(std::move(task), &out));
  detail::drive(io, out.done);
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<T>) return std::move(*out.value);
}

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return run_sync(io, std::move(task));
}

// Route tests drive handlers this way constantly: instantiated once, in
// async.cpp.
extern template http::Reply run_sync<http::Reply>(boost::asio::io_context&, boost::asio::awaitable<http::Reply>);
extern template http::Reply run_sync<http::Reply>(boost::asio::awaitable<http::Reply>);

// Waits for `f` and returns its value. Throws when the future is still not
// ready after a long grace period: a guard against a deadlocked test hanging
// the suite, not a timing check.
template <class T>
T get(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(240)) != std::future_status::ready) {
    throw std::runtime_error("test deadlock: future not ready after 240 s");
  }
  return f.get();
}

template <class T>
T get(std::future<T>&& f) {
  return get(f);
}

// An io_context run by a thread of its own, as each of the runtime's workers
// is. Destruction stops the context, joins the thread and then destroys the
// context, which retires whatever coroutines are still parked there.
class ContextThread {
 public:
  ContextThread();
  ~ContextThread();

  ContextThread(const ContextThread&) = delete;
  ContextThread& operator=(const ContextThread&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  std::thread::id thread_id() const { return thread_id_; }

  // Runs `fn` on the context's thread and waits for its result. Because the
  // context is run by one thread, everything posted there earlier has run by
  // then, and every coroutine started there earlier has reached its first
  // suspension.
  template <class F>
  auto call(F fn) -> std::invoke_result_t<F&> {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F&>()>>(std::move(fn));
    auto f = task->get_future();
    boost::asio::post(io_, [task] { (*task)(); });
    return get(f);
  }

  // Starts `task` on this context; its outcome arrives through the future.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto f = promise->get_future();
    detail::spawn_detached(io_, forward_to(std::move(task), promise));
    return f;
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> forward_to(boost::asio::awaitable<T> task,
                                                  std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(task));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  boost::asio::io_context io_{1};
  std::optional<std::thread> thread_;
  std::thread::id thread_id_;
};

}  // namespace ombrel::test
