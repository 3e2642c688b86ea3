#include "tovrin/files/native_files.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/files/fs.hpp"
#include "core/service_context.hpp"

namespace ombrel::tovrin {

std::optional<std::string> read_platform_file(std::string_view path, std::size_t max_bytes,
                                              const core::DiagOutput& diag) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string c_path(path);
  struct stat st{};
  if (::stat(c_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto oversized = [&] {
    diag.line(fmt::format("[sessions] Skipping Tovrin file {}: larger than {} bytes", c_path, max_bytes));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    oversized();
    return std::nullopt;
  }
  // Opened again without blocking and checked on the descriptor: the path may
  // have been swapped for a FIFO or grown since the stat.
  auto bytes = core::read_file(c_path, max_bytes);
  if (!bytes) {
    if (bytes.error().message.find("larger than") != std::string::npos) oversized();
    return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace ombrel::tovrin
