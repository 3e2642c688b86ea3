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

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "http/module.hpp"

namespace ombrel::api {

using Module = http::Module;
using http::service_module;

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

}  // namespace ombrel::api
