#pragma once

// Unicode properties and case mapping through ICU, for the whole service:
// the Alphabetic and Numeric tests and full (locale-independent) case
// mapping, where one character may become several ("ß" upper-cases to "SS").
// Text is UTF-8; ill-formed bytes are read as U+FFFD.

#include <string>
#include <string_view>

namespace ombrel::core {

// The Alphabetic property (DerivedCoreProperties.txt).
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Full case mapping with the root locale (no Turkish or Lithuanian rules).
std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);
// The full upper-case mapping of one character, as UTF-8.
std::string upper_full_of(char32_t c);

}  // namespace ombrel::core
