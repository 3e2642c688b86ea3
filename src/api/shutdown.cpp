#include "api/shutdown.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace ombrel::api {

namespace asio = boost::asio;

class StopSignals {
 public:
  explicit StopSignals(const asio::any_io_executor& executor) : set(executor) {}
  asio::signal_set set;
};

namespace {

bool hang_up_ignored() {
  struct sigaction current{};
  return ::sigaction(SIGHUP, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

}  // namespace

void StopSignalsDeleter::operator()(StopSignals* signals) const { delete signals; }

StopSignalsPtr install_stop_signals(const asio::any_io_executor& executor) {
  StopSignalsPtr signals(new StopSignals(executor));
  boost::system::error_code ec;
  signals->set.add(SIGINT, ec);
  signals->set.add(SIGTERM, ec);
  // Left to its default, a closing terminal would end the service at once:
  // no final save, and the agent service it started left running. A hang-up
  // the service was started to ignore (nohup) stays ignored.
  if (!hang_up_ignored()) signals->set.add(SIGHUP, ec);
  return signals;
}

asio::awaitable<void> shutdown_signal(StopSignals& signals) {
  // Asio queues a signal that arrives while nobody waits and hands it to the
  // next wait.
  boost::system::error_code ec;
  co_await signals.set.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace ombrel::api
