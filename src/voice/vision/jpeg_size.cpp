#include "voice/vision/jpeg_size.hpp"

#include <cstddef>

namespace ombrel::voice {

namespace {

constexpr unsigned char kMarkerPrefix = 0xFF;

unsigned byte_at(std::string_view bytes, std::size_t at) { return static_cast<unsigned char>(bytes[at]); }

unsigned big_endian16(std::string_view bytes, std::size_t at) { return (byte_at(bytes, at) << 8) | byte_at(bytes, at + 1); }

// Markers that stand alone, without a length: TEM and the restart markers.
bool standalone_marker(unsigned marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7); }

bool frame_header_marker(unsigned marker) { return marker == 0xC0 || marker == 0xC1 || marker == 0xC2; }

}  // namespace

std::optional<JpegSize> read_jpeg_size(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n <= 5) return std::nullopt;
  if (byte_at(bytes, 0) != 0xFF || byte_at(bytes, 1) != 0xD8) return std::nullopt;
  if (byte_at(bytes, n - 2) != 0xFF || byte_at(bytes, n - 1) != 0xD9) return std::nullopt;

  std::size_t at = 2;  // always an index below n when the loop starts
  for (;;) {
    if (byte_at(bytes, at) != kMarkerPrefix) return std::nullopt;
    // Fill bytes: any run of 0xFF before the marker code.
    std::size_t code = at + 1;
    while (code < n && byte_at(bytes, code) == kMarkerPrefix) ++code;
    if (code >= n) return std::nullopt;
    const unsigned marker = byte_at(bytes, code);
    // From the 0xFF right before the code: the marker and at least three
    // more bytes (a length and one byte) must be there.
    const std::size_t remaining = n - (code - 1);
    if (remaining < 5) return std::nullopt;
    if (standalone_marker(marker)) {
      at = code + 1;
      continue;
    }
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;

    // The segment is the length field and what it counts, starting right
    // after the code; code + 2 < n holds since remaining >= 5.
    const std::size_t segment = code + 1;
    const std::size_t length = big_endian16(bytes, segment);
    if (length < 2 || length > n - segment) return std::nullopt;
    if (frame_header_marker(marker)) {
      // length (2), precision (1), height (2), width (2), then more.
      if (length < 8) return std::nullopt;
      return JpegSize{big_endian16(bytes, segment + 5), big_endian16(bytes, segment + 3)};
    }
    const std::size_t next = segment + length;
    if (n - next < 4) return std::nullopt;
    at = next;
  }
}

}  // namespace ombrel::voice
