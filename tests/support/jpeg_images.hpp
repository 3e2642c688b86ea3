#pragma once

// Real JPEG images made at test time by Debian's cjpeg, and copies with one
// hand edit to their headers.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ombrel::test {

// A width x height picture (a colour gradient with a little texture)
// compressed by cjpeg: baseline (SOF0), or progressive (SOF2).
std::string make_test_jpeg(std::uint32_t width, std::uint32_t height, bool progressive = false);

// The offset of the first frame header's marker code (the byte after 0xFF),
// found by walking the segments; npos when there is none.
std::size_t jpeg_frame_header_at(const std::string& jpeg);

// The frame header's marker code replaced (0xC3: lossless).
std::string jpeg_with_frame_marker(std::string jpeg, unsigned char marker);
// The frame header's length field set to 7, one short of its size fields.
std::string jpeg_with_short_frame_header(std::string jpeg);
// The last two bytes (the end marker) cut off.
std::string jpeg_without_end_marker(std::string jpeg);
// `count` extra 0xFF fill bytes before every marker up to the frame header.
std::string jpeg_with_fill_bytes(const std::string& jpeg, std::size_t count);
// A comment segment (COM) after the start marker that makes the file exactly
// `total` bytes long (at least 6 bytes longer than the file).
std::string jpeg_padded_to(const std::string& jpeg, std::size_t total);

}  // namespace ombrel::test
