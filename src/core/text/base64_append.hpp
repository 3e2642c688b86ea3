#pragma once

// Standard padded Base64 (encoding.hpp) written into, or decoded into, a
// buffer the caller already holds, for bodies large enough or frequent
// enough that a second copy matters.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ombrel::core {

// The length of base64_encode(bytes) for `byte_count` bytes.
constexpr std::size_t base64_encoded_size(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

// Appends base64_encode(bytes) to `out`.
void base64_encode_append(std::string& out, std::string_view bytes);

// Appends what base64_decode(text) (strict) decodes to `out`, or fails with
// its text and leaves `out` as it was.
Result<void> base64_decode_append(std::string& out, std::string_view text);

}  // namespace ombrel::core
