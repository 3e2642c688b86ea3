#include "api/module_table.hpp"

#include <algorithm>
#include <stdexcept>

namespace ombrel::api {

void ModuleTable::add(Module module) {
  const bool taken = std::any_of(modules_.begin(), modules_.end(),
                                 [&](const Module& m) { return m.name == module.name; });
  if (taken) throw std::logic_error("module added twice: " + module.name);
  modules_.push_back(std::move(module));
}

std::vector<std::string> ModuleTable::names() const {
  std::vector<std::string> names;
  names.reserve(modules_.size());
  for (const Module& m : modules_) names.push_back(m.name);
  return names;
}

void ModuleTable::register_routes(http::RouteSets& routes) const {
  for (const Module& m : modules_) {
    if (m.register_routes) m.register_routes(routes);
  }
}

core::Result<void> ModuleTable::start() {
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    if (!modules_[i].start) continue;
    if (auto started = modules_[i].start(); !started) {
      stop_started(i);
      return started;
    }
  }
  return {};
}

void ModuleTable::stop_started(std::size_t count) const {
  for (std::size_t i = count; i-- > 0;) {
    if (modules_[i].stop) modules_[i].stop();
  }
  for (std::size_t i = count; i-- > 0;) {
    if (modules_[i].finish) modules_[i].finish();
  }
}

void ModuleTable::serving() const {
  for (const Module& m : modules_) {
    if (m.serving) m.serving();
  }
}

void ModuleTable::closing() const {
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
    if (it->closing) it->closing();
  }
}

void ModuleTable::stop() const {
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
    if (it->stop) it->stop();
  }
}

void ModuleTable::drain(core::Clock::MonoTime deadline) const {
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
    if (it->drain) it->drain(deadline);
  }
}

void ModuleTable::finish() const {
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
    if (it->finish) it->finish();
  }
}

}  // namespace ombrel::api
