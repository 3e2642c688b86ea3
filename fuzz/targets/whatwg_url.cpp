// The WHATWG URL parser and the origin rules built on it. A URL that parses
// serialises to a text that parses to the same URL again (the standard's
// own promise), and an origin that normalises is a fixed point. IPv6 texts
// round-trip through their canonical form.

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "http/client/loopback.hpp"
#include "http/url/whatwg_url.hpp"

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view text = fuzz::as_text(data, size);

  if (auto url = http::parse_whatwg_url(text)) {
    const std::string href = url->href();
    FUZZ_CHECK(core::is_valid_utf8(href));
    auto again = http::parse_whatwg_url(href);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->href() == href);
    FUZZ_CHECK(again->origin() == url->origin());
    (void)url->host_and_port();
    (void)url->pathname();
    (void)url->search();
    (void)url->hash();
    (void)http::is_loopback_url_host(*url);
  }

  if (auto origin = http::normalize_origin(text)) {
    auto again = http::normalize_origin(*origin);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *origin);
  }

  if (auto pieces = http::parse_ipv6_address(text)) {
    const std::string written = http::serialize_ipv6_address(*pieces);
    auto again = http::parse_ipv6_address(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *pieces);
  }
  return 0;
}
