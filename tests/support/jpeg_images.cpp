#include "support/jpeg_images.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::test {

namespace {

constexpr const char* kCjpeg = "/usr/bin/cjpeg";

unsigned at(const std::string& bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The offsets of the marker codes from the start marker's successor up to
// and including the first frame header (or the scan).
std::vector<std::size_t> header_markers(const std::string& jpeg) {
  std::vector<std::size_t> out;
  std::size_t i = 2;
  while (i + 3 < jpeg.size() && at(jpeg, i) == 0xFF) {
    std::size_t code = i + 1;
    while (code < jpeg.size() && at(jpeg, code) == 0xFF) ++code;
    if (code + 2 >= jpeg.size()) break;
    out.push_back(code);
    const unsigned marker = at(jpeg, code);
    if ((marker >= 0xC0 && marker <= 0xC3) || marker == 0xDA) break;
    i = code + 1 + ((at(jpeg, code + 1) << 8) | at(jpeg, code + 2));
  }
  return out;
}

}  // namespace

std::string make_test_jpeg(std::uint32_t width, std::uint32_t height, bool progressive) {
  if (!std::filesystem::exists(kCjpeg)) throw std::runtime_error("cjpeg is missing: install libjpeg-turbo-progs");
  TempDir dir;
  const auto ppm = dir.path() / "in.ppm";
  const auto out = dir.path() / "out.jpg";
  {
    std::ofstream image(ppm, std::ios::binary);
    image << "P6\n" << width << ' ' << height << "\n255\n";
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        image.put(static_cast<char>(x * 255 / (width > 1 ? width - 1 : 1)));
        image.put(static_cast<char>(y * 255 / (height > 1 ? height - 1 : 1)));
        image.put(static_cast<char>(((x / 8 + y / 8) % 2) * 128 + (x * y) % 61));
      }
    }
  }
  std::vector<std::string> args{"-quality", "85"};
  if (progressive) args.push_back("-progressive");
  args.insert(args.end(), {"-outfile", out.string(), ppm.string()});
  ChildProcess cjpeg(kCjpeg, args, {{"PATH", "/usr/bin:/bin"}});
  auto status = cjpeg.wait(std::chrono::seconds(60));
  if (!status || status->code != 0) throw std::runtime_error("cjpeg failed: " + cjpeg.err());
  return read_whole(out);
}

std::size_t jpeg_frame_header_at(const std::string& jpeg) {
  for (std::size_t code : header_markers(jpeg)) {
    if (at(jpeg, code) >= 0xC0 && at(jpeg, code) <= 0xC3) return code;
  }
  return std::string::npos;
}

std::string jpeg_with_frame_marker(std::string jpeg, unsigned char marker) {
  jpeg.at(jpeg_frame_header_at(jpeg)) = static_cast<char>(marker);
  return jpeg;
}

std::string jpeg_with_short_frame_header(std::string jpeg) {
  const std::size_t code = jpeg_frame_header_at(jpeg);
  jpeg.at(code + 1) = 0;
  jpeg.at(code + 2) = 7;
  return jpeg;
}

std::string jpeg_without_end_marker(std::string jpeg) {
  jpeg.resize(jpeg.size() - 2);
  return jpeg;
}

std::string jpeg_with_fill_bytes(const std::string& jpeg, std::size_t count) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t code : header_markers(jpeg)) {
    out.append(jpeg, from, code - from);
    out.append(count, '\xFF');
    from = code;
  }
  out.append(jpeg, from);
  return out;
}

std::string jpeg_padded_to(const std::string& jpeg, std::size_t total) {
  // Each comment segment carries at most 65,533 bytes.
  std::string segments;
  std::size_t missing = total - jpeg.size();
  while (missing > 0) {
    std::size_t payload = std::min<std::size_t>(missing - 4, 65533);
    // Never leave a remainder too small for a segment of its own.
    if (missing - (payload + 4) > 0 && missing - (payload + 4) < 4) payload -= 4;
    const std::size_t length = payload + 2;
    segments += '\xFF';
    segments += '\xFE';
    segments += static_cast<char>(length >> 8);
    segments += static_cast<char>(length & 0xFF);
    segments.append(payload, 'c');
    missing -= payload + 4;
  }
  return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

}  // namespace ombrel::test
