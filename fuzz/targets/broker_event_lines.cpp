// The brokers' relayed event-stream events: the lines of one event as a
// browser's parser ends them, where the account broker cuts the next event
// off its buffer, and the event as each broker rewrites it before it goes
// on (the account broker's and the owner broker's). Beyond "no crash" it
// checks that
// - the lines hold no line break and, with their endings, make up the
//   event again;
// - a cut ends at the first blank line of either form;
// - a rewritten event is valid UTF-8, ends the event and holds at most one
//   data line, the last; when its lines all keep the field names a broker
//   lets through, it is rewritten again into itself;
// - a credential in a comment line after the event never comes out.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brokers/account/account_stream.hpp"
#include "brokers/event_lines.hpp"
#include "brokers/owner/owner_framing.hpp"
#include "core/text/text.hpp"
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

// The lines of a rewritten event before its ending blank line; none when
// it does not end so.
std::optional<std::vector<std::string_view>> event_lines(std::string_view out, std::string_view ending) {
  const std::string end = std::string(ending) + std::string(ending);
  if (!out.ends_with(end)) return std::nullopt;
  const std::string_view body = out.substr(0, out.size() - end.size());
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= body.size();) {
    const std::size_t next = std::min(body.find(ending, at), body.size());
    if (next > at) lines.push_back(body.substr(at, next - at));
    at = next + ending.size();
  }
  return lines;
}

bool is_data_field(std::string_view line) { return line == "data" || line.starts_with("data:"); }

// At most one data line, the last, and the event ended.
void check_data_last(std::string_view out, std::string_view ending) {
  FUZZ_CHECK(core::is_valid_utf8(out));
  const auto lines = event_lines(out, ending);
  FUZZ_CHECK(lines.has_value());
  for (std::size_t i = 0; i + 1 < lines->size(); ++i) FUZZ_CHECK(!is_data_field((*lines)[i]));
}

// Whether every field line keeps a name a broker lets through.
bool keeps_field_names(std::string_view out, std::string_view ending) {
  const auto lines = event_lines(out, ending);
  for (const std::string_view line : *lines) {
    if (!line.starts_with("data: ") && !line.starts_with("event:") && !line.starts_with("id:") &&
        !line.starts_with(":") && !line.starts_with("retry: ")) {
      return false;
    }
  }
  return true;
}

void rewritten(std::string_view event) {
  const bool valid = core::is_valid_utf8(event);
  const std::string_view ending = valid && event.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  // Both brokers redact a comment line whole, and the owner broker an event
  // or id line too, its name included: a line that reads as a credential (a
  // URL with user information) goes on as the mask, which a second pass
  // drops as a field of no known name.
  const std::string account = brokers::rewrite_account_event(event);
  check_data_last(account, ending);
  if (keeps_field_names(account, ending)) FUZZ_CHECK(brokers::rewrite_account_event(account) == account);
  const std::string owner = brokers::sanitize_owner_sse_event(event);
  check_data_last(owner, "\n");
  if (keeps_field_names(owner, "\n")) FUZZ_CHECK(brokers::sanitize_owner_sse_event(owner) == owner);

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
