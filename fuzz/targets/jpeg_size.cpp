// The JPEG size reader walks untrusted bytes (a screen frame a client sent):
// it never reads out of bounds, finds a size only in a whole JPEG, and
// gives the same answer for the same bytes whatever surrounds them in
// memory (the copy is read, not the fuzzer's buffer).

#include <string>

#include "fuzz_check.hpp"
#include "voice/vision/jpeg_size.hpp"

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view input = fuzz::as_text(data, size);
  const auto found = voice::read_jpeg_size(input);
  const std::string copy(input);
  FUZZ_CHECK(voice::read_jpeg_size(copy) == found);
  if (!found) return 0;
  FUZZ_CHECK(size > 5);
  FUZZ_CHECK(data[0] == 0xFF && data[1] == 0xD8);
  FUZZ_CHECK(data[size - 2] == 0xFF && data[size - 1] == 0xD9);
  FUZZ_CHECK(found->width <= 0xFFFF && found->height <= 0xFFFF);
  // A frame header that says so: its marker code is in the data.
  FUZZ_CHECK(input.find("\xFF\xC0") != std::string_view::npos || input.find("\xFF\xC1") != std::string_view::npos ||
             input.find("\xFF\xC2") != std::string_view::npos);
  return 0;
}
