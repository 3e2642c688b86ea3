#include "tovrin/platform.hpp"

namespace ombrel::tovrin {

Platform::Platform(ServiceTimings service_timings) : agent_service_(service_timings) {}

boost::asio::awaitable<void> Platform::stop() { return agent_service_.stop(); }

}  // namespace ombrel::tovrin
