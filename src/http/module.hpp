#pragma once

// One subsystem's part in the service: its name, the routes it serves on
// each router, its start, and its part in each phase of the stop. Every
// subsystem folder offers `<area>/module.hpp` with one function that builds
// the folder's service from the module context, its typed settings and the
// services it needs (by reference, in its constructor: nothing is handed
// over later), and returns the module with the service. Start-up calls those
// functions in the layer order (src/api/modules.cpp); the module table
// (api/module_table.hpp) starts the modules in that order and stops them in
// reverse, phase by phase.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "core/service_context.hpp"
#include "http/routing/route_sets.hpp"

namespace ombrel::http {

// How long the stop's drain phase (the agent service's stop, then the chat
// turns under way) may take, counted from when the turns' children were
// told to end (SIGTERM, SIGKILL 2 s later): room for that, the pumps' grace
// and the turns' last writes, so that a stop with turns under way still
// ends within ten seconds.
inline constexpr std::chrono::seconds kStopDrainLimit{6};

// Every hook may be empty.
struct Module {
  std::string name;
  std::function<void(RouteSets&)> register_routes;
  // Before anything is served; a failure refuses the start.
  std::function<core::Result<void>()> start;
  // Once the server listens.
  std::function<void()> serving;
  std::function<void()> closing;
  std::function<void()> stop;
  std::function<void(core::Clock::MonoTime deadline)> drain;
  std::function<void()> finish;
};

// What every module function is handed besides its settings and the
// services it needs.
struct ModuleContext {
  // Time, files, the blocking pool, diagnostics and children; outlives every
  // module.
  const core::ServiceContext& service;
  // The runtime's next executor, for the background work a module starts
  // and the stop's waits; empty where nothing is started (route listings).
  std::function<boost::asio::any_io_executor()> next_executor;
};

// A module with the service it was built around, for the modules after it
// that need that service.
template <class Service>
struct ModuleOf {
  Module module;
  std::shared_ptr<Service> service;
};

// A module made of a service object's own methods: `register_routes(
// RouteSets&)`, `start()` (returning void or core::Result<void>) and
// `stop()`, each where the service has it. The module holds the service.
template <class Service>
Module service_module(std::string name, std::shared_ptr<Service> service) {
  Module module;
  module.name = std::move(name);
  if constexpr (requires(Service& s, RouteSets& r) { s.register_routes(r); }) {
    module.register_routes = [service](RouteSets& routes) { service->register_routes(routes); };
  }
  if constexpr (requires(Service& s) { s.start(); }) {
    module.start = [service]() -> core::Result<void> {
      if constexpr (std::is_void_v<decltype(service->start())>) {
        service->start();
        return {};
      } else {
        return service->start();
      }
    };
  }
  if constexpr (requires(Service& s) { s.stop(); }) {
    module.stop = [service] { service->stop(); };
  }
  return module;
}

}  // namespace ombrel::http
