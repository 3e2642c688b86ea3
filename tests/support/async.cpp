#include "support/async.hpp"

#include "http/reply.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace ombrel::test {

namespace detail {

void drive(boost::asio::io_context& io, const bool& done) {
  io.restart();
  while (!done) {
    if (io.run_one() == 0) {
      if (done) break;
      throw std::runtime_error("coroutine can never complete: its io_context ran out of work");
    }
  }
}

void spawn_detached(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
}

}  // namespace detail

void poll(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

ContextThread::ContextThread() {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_.emplace([this, &started] {
    auto guard = boost::asio::make_work_guard(io_);
    started.set_value(std::this_thread::get_id());
    io_.run();
  });
  thread_id_ = id.get();
}

ContextThread::~ContextThread() {
  io_.stop();
  thread_->join();
}

template http::Reply run_sync<http::Reply>(boost::asio::io_context&, boost::asio::awaitable<http::Reply>);
template http::Reply run_sync<http::Reply>(boost::asio::awaitable<http::Reply>);

}  // namespace ombrel::test
