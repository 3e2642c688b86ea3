// The brokers' relayed event-stream events: the lines of one event as a
// browser's parser ends them, where the account broker cuts the next event
// off its buffer, and the event as each broker rewrites it before it goes
// on (the account broker's and the owner broker's). Beyond "no crash" it
// checks that
// - the lines hold no line break and, with their endings, make up the
//   event again;
// - a cut ends at the first blank line of either form;
// - a rewritten event is valid UTF-8, holds only the fields a broker lets
//   through with the data on one line last, ends the event, and is
//   rewritten again into itself;
// - a credential in a comment line after the event never comes out.

#include <algorithm>
#include <string>
#include <string_view>

#include "brokers/account/account_stream.hpp"
#include "brokers/event_lines.hpp"
#include "brokers/owner/owner_framing.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace ombrel;

void lines(std::string_view event) {
  std::string again;
  for (std::size_t at = 0; at < event.size();) {
    const std::size_t before = at;
    const std::string_view line = brokers::next_event_line(event, at);
    FUZZ_CHECK(at > before);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
    FUZZ_CHECK(line.data() == event.data() + before);
    again.append(line);
    again.append(event.substr(before + line.size(), at - before - line.size()));
    const std::string_view ending = event.substr(before + line.size(), at - before - line.size());
    FUZZ_CHECK(ending.empty() || ending == "\n" || ending == "\r" || ending == "\r\n");
  }
  FUZZ_CHECK(again == event);
}

void cut(std::string_view buffer) {
  const auto length = brokers::account_event_length(buffer);
  const std::size_t lf = buffer.find("\n\n");
  const std::size_t crlf = buffer.find("\r\n\r\n");
  const std::size_t lf_end = lf == std::string_view::npos ? lf : lf + 2;
  const std::size_t crlf_end = crlf == std::string_view::npos ? crlf : crlf + 4;
  if (lf_end == std::string_view::npos && crlf_end == std::string_view::npos) {
    FUZZ_CHECK(!length.has_value());
    return;
  }
  FUZZ_CHECK(length.has_value() && *length == std::min(lf_end, crlf_end));
}

void check_fields(std::string_view out, std::string_view ending) {
  FUZZ_CHECK(core::is_valid_utf8(out));
  const std::string end = std::string(ending) + std::string(ending);
  FUZZ_CHECK(out.ends_with(end));
  const std::string_view body = out.substr(0, out.size() - end.size());
  bool data_seen = false;
  for (std::size_t at = 0; at <= body.size();) {
    const std::size_t next = std::min(body.find(ending, at), body.size());
    const std::string_view line = body.substr(at, next - at);
    at = next + ending.size();
    if (line.empty()) continue;
    FUZZ_CHECK(!data_seen);
    if (line.starts_with("data: ")) {
      data_seen = true;
      continue;
    }
    FUZZ_CHECK(line.starts_with("event:") || line.starts_with("id:") || line.starts_with(":") ||
               line.starts_with("retry: "));
  }
}

void rewritten(std::string_view event) {
  const std::string account = brokers::rewrite_account_event(event);
  const bool valid = core::is_valid_utf8(event);
  const std::string_view ending = valid && event.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  check_fields(account, ending);
  FUZZ_CHECK(brokers::rewrite_account_event(account) == account);

  const std::string owner = brokers::sanitize_owner_sse_event(event);
  check_fields(owner, "\n");
  FUZZ_CHECK(brokers::sanitize_owner_sse_event(owner) == owner);

  if (!valid) return;
  const std::string token = fuzz::planted_token(event);
  const std::string planted = std::string(event) + "\n: Authorization: Bearer " + token + "\n\n";
  FUZZ_CHECK(brokers::rewrite_account_event(planted).find(token) == std::string::npos);
  FUZZ_CHECK(brokers::sanitize_owner_sse_event(planted).find(token) == std::string::npos);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);
  lines(text);
  cut(text);
  rewritten(text);
  return 0;
}
