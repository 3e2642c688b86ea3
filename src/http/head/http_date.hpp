#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::http {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::time_t t);
// The preferred form and the two obsolete ones (RFC 850, asctime); nothing
// for any other text.
std::optional<std::time_t> parse_http_date(std::string_view text);

// The "date" header value for now, formatted at most once a second per
// thread; valid until the calling thread asks again.
std::string_view cached_http_date();
// The same as the whole head line, "date: " value CR LF.
std::string_view cached_http_date_line();

}  // namespace ombrel::http
