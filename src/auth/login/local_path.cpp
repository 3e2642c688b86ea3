#include "auth/login/local_path.hpp"

#include "core/text/text.hpp"

namespace ombrel::auth {

std::optional<std::string> safe_local_redirect_path(std::string_view text) {
  const std::string_view path = core::trim(text);
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return std::nullopt;
  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  // C0 controls and DEL as bytes, and the C1 controls (U+0080..U+009F), none
  // of which may stand in a header line.
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
    if (b == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return std::nullopt;
    }
  }
  return std::string(path);
}

}  // namespace ombrel::auth
