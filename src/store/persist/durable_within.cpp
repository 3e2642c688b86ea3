#include "store/persist/durable_within.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <variant>

#include "store/service.hpp"

namespace ombrel::store {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::optional<core::Result<void>>> make_durable_within(StoreService& service, std::uint64_t change,
                                                                       std::string_view reason,
                                                                       core::Clock::Duration limit,
                                                                       core::Clock& clock) {
  std::variant<core::Result<void>, std::monostate> outcome;
  try {
    outcome = co_await (service.make_durable(change, reason) || clock.sleep_until(clock.mono_now() + limit));
  } catch (const boost::system::system_error& e) {
    outcome = core::Result<void>(core::fail(e.what()));
  }
  if (auto* saved = std::get_if<0>(&outcome)) co_return std::move(*saved);
  co_return std::nullopt;
}

}  // namespace ombrel::store
