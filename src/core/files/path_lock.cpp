#include "core/files/path_lock.hpp"

#include <array>
#include <functional>
#include <string>

namespace ombrel::core {

std::unique_lock<std::recursive_mutex> lock_path(const std::filesystem::path& path) {
  static std::array<std::recursive_mutex, 64> stripes;
  const std::size_t index = std::hash<std::string>{}(path.lexically_normal().native()) % stripes.size();
  return std::unique_lock<std::recursive_mutex>(stripes[index]);
}

}  // namespace ombrel::core
