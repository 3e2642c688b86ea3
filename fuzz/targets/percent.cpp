// Percent-decoding, form decoding and the lossy UTF-8 repair: decoding never
// grows a text, an escaped text decodes back to itself, and the repair gives
// valid UTF-8 that it leaves alone when repaired again.

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "http/url/percent.hpp"

namespace {

std::string percent_encode_all(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view text = fuzz::as_text(data, size);

  const std::string decoded = http::percent_decode(text);
  FUZZ_CHECK(decoded.size() <= text.size());
  FUZZ_CHECK(http::percent_decode(percent_encode_all(text)) == text);
  if (text.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == text);

  const std::string form = http::form_decode(text);
  FUZZ_CHECK(form.size() <= text.size());

  const std::string lossy = http::to_utf8_lossy(std::string(text));
  FUZZ_CHECK(http::is_valid_utf8(lossy));
  FUZZ_CHECK(http::is_valid_utf8(text) == core::is_valid_utf8(text));
  if (http::is_valid_utf8(text)) FUZZ_CHECK(lossy == text);
  FUZZ_CHECK(core::utf8_lossy(text) == lossy);
  return 0;
}
