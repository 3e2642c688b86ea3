#include "support/layout.hpp"

#include <stdexcept>

namespace ombrel::test {

tovrin::Layout layout_of(const LayoutEnv& env) {
  auto layout = tovrin::Layout::resolve([&env](const char* name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  });
  if (!layout) throw std::runtime_error(layout.error().message);
  return std::move(*layout);
}

tovrin::Layout layout_from_environment() {
  auto layout = tovrin::Layout::from_environment();
  if (!layout) throw std::runtime_error(layout.error().message);
  return std::move(*layout);
}

tovrin::Layout layout_for_home(const std::string& home) { return layout_of({{"HOME", home}}); }

}  // namespace ombrel::test
