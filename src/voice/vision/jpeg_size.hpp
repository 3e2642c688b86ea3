#pragma once

// The pixel size a JPEG's frame header states, read by walking its marker
// segments. Pure and bounded: every length and offset is checked against
// the buffer before a byte is read, so any input is safe to hand it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrel::voice {

struct JpegSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const JpegSize&, const JpegSize&) = default;
};

// The size of the first baseline, extended or progressive frame header
// (SOF0, SOF1, SOF2). Nothing when the data is not a whole JPEG (start and
// end markers), when the walk meets anything unexpected, a scan, another
// frame type, or a frame header shorter than its fields.
std::optional<JpegSize> read_jpeg_size(std::string_view bytes);

}  // namespace ombrel::voice
