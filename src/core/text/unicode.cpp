#include "core/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

#include <memory>

#include "core/text/text.hpp"

namespace ombrel::core {

namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// A UCaseMap is cheap to use but not to open; one per thread keeps calls
// free of locks.
const UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapDeleter> m(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) m.reset();
    return m;
  }();
  return map.get();
}

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, CaseFn fn) {
  std::string input = utf8_lossy(text);
  const UCaseMap* map = root_case_map();
  if (!map || input.empty()) return input;
  std::string out(input.size() + input.size() / 2 + 8, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = fn(map, out.data(), static_cast<int32_t>(out.size()), input.data(),
                 static_cast<int32_t>(input.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = fn(map, out.data(), static_cast<int32_t>(out.size()), input.data(), static_cast<int32_t>(input.size()),
           &status);
  }
  if (U_FAILURE(status) || n < 0) return input;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool is_numeric(char32_t c) {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string to_upper_full(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }

std::string to_lower_full(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }

std::string upper_full_of(char32_t c) {
  std::string one;
  utf8_append(one, c);
  return to_upper_full(one);
}

}  // namespace ombrel::core
