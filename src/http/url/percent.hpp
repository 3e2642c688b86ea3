#pragma once

#include <string>
#include <string_view>

namespace ombrel::http {

// Every "%" followed by two hexadecimal digits becomes that byte; any other
// "%" stays as it is. The result may hold any byte, NUL included.
std::string percent_decode(std::string_view text);

// Query-string decoding: "+" becomes a space, then percent-decoding as above.
std::string form_decode(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Replaces every maximal ill-formed subsequence with U+FFFD.
std::string to_utf8_lossy(std::string text);

}  // namespace ombrel::http
