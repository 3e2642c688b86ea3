#include "tovrin/module.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace ombrel::tovrin {

http::ModuleOf<Platform> tovrin_module(const http::ModuleContext& context, PlatformConfig config) {
  auto platform = std::make_shared<Platform>(std::move(config), context.service);
  http::Module m;
  m.name = "tovrin";
  // On the thread that handled the stop signal, outside the runtime.
  m.stop = [context, platform] {
    boost::asio::co_spawn(context.next_executor(), platform->stop(), boost::asio::use_future).get();
  };
  return {std::move(m), std::move(platform)};
}

}  // namespace ombrel::tovrin
