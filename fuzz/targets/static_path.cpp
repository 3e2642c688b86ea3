// The static file service's path mapper and Range reader. A mapped path
// stays below the root (no "..", no NUL, no empty segment, no leading
// slash), is valid UTF-8 and maps to itself again; a resolved range lies
// inside the file. The first line of the input is the Range header, the
// rest the request path; the file size is taken from the path's length so
// both small and empty files are reached.

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "http/server/static_files.hpp"

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  auto [range, path] = fuzz::split_first_line(fuzz::as_text(data, size));

  if (auto mapped = http::map_static_path(path)) {
    FUZZ_CHECK(core::is_valid_utf8(*mapped));
    FUZZ_CHECK(mapped->find('\0') == std::string::npos);
    FUZZ_CHECK(!mapped->starts_with('/') && !mapped->ends_with('/'));
    FUZZ_CHECK(mapped->find("//") == std::string::npos);
    std::string_view rest = *mapped;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      FUZZ_CHECK(segment != ".." && segment != ".");
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    // Mapping an already clean path changes nothing, unless it holds a
    // "%" that decodes a second time.
    if (mapped->find('%') == std::string::npos) {
      auto again = http::map_static_path(*mapped);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == *mapped);
    }
  }

  for (std::uint64_t file_size : {std::uint64_t{0}, std::uint64_t{1}, static_cast<std::uint64_t>(path.size()),
                                  std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    http::ByteRange r{};
    if (http::parse_byte_range(range, file_size, r) == http::RangeOutcome::one) {
      FUZZ_CHECK(r.first <= r.last);
      FUZZ_CHECK(r.last < file_size);
    }
  }
  return 0;
}
