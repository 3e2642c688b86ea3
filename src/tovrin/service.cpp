#include "tovrin/service.hpp"

namespace ombrel::tovrin {

Platform::Platform(PlatformConfig config, const core::ServiceContext& context)
    : layout_(std::move(config.layout)),
      data_dir_(std::move(config.data_dir)),
      gateway_registry_path_(std::move(config.gateway_registry_path)),
      agent_service_(layout_, service_state_dir(data_dir_), config.service_timings, context) {}

boost::asio::awaitable<void> Platform::stop() { return agent_service_.stop(); }

}  // namespace ombrel::tovrin
