#pragma once

// The subsystems in start-up order. Start-up builds each subsystem's service
// (with the service context, its settings and the services before it) and
// adds it here; the table then registers every module's routes, starts the
// modules in order and, at the stop, stops them in reverse order, phase by
// phase. A subsystem its settings switch off is simply not added.
//
// The stop has four phases, each run over the whole table in reverse order
// before the next begins:
//   closing  the stop signal came and the listener is still open (what must
//            be saved while its clients are still connected);
//   stop     the listener has closed: end what open requests may wait on
//            (children, turns, calls) without waiting for it;
//   drain    wait, until a shared deadline, for what `stop` ended;
//   finish   the connections are gone: background work ends and the last
//            writes are made.

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "http/route_sets.hpp"

namespace ombrel::api {

// One subsystem's part. Every hook may be empty.
struct Module {
  std::string name;
  std::function<void(http::RouteSets&)> register_routes;
  // Before anything is served; a failure refuses the start.
  std::function<core::Result<void>()> start;
  // Once the server listens.
  std::function<void()> serving;
  std::function<void()> closing;
  std::function<void()> stop;
  std::function<void(core::Clock::MonoTime deadline)> drain;
  std::function<void()> finish;
};

class ModuleTable {
 public:
  // Appends `module`; names are unique.
  void add(Module module);

  std::vector<std::string> names() const;

  void register_routes(http::RouteSets& routes) const;

  // Starts every module in table order. When one fails, those already
  // started are stopped in reverse order (stop, then finish) and its error
  // is returned, its text unchanged.
  core::Result<void> start();

  void serving() const;
  void closing() const;
  void stop() const;
  void drain(core::Clock::MonoTime deadline) const;
  void finish() const;

 private:
  void stop_started(std::size_t count) const;

  std::vector<Module> modules_;
};

// A module made of a service object's own methods: `register_routes(
// http::RouteSets&)`, `start()` (returning void or core::Result<void>) and
// `stop()`, each where the service has it. The table holds the service.
template <class Service>
Module service_module(std::string name, std::shared_ptr<Service> service) {
  Module module;
  module.name = std::move(name);
  if constexpr (requires(Service& s, http::RouteSets& r) { s.register_routes(r); }) {
    module.register_routes = [service](http::RouteSets& routes) { service->register_routes(routes); };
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

}  // namespace ombrel::api
