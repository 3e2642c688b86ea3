#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::auth {

// Where a sign-in may send the browser afterwards: the trimmed text when it
// is a path on this site ("/" first, not "//", no backslash) and holds no
// control character (it ends up in a Location header); nothing otherwise.
std::optional<std::string> safe_local_redirect_path(std::string_view text);

}  // namespace ombrel::auth
