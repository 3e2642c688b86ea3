#include "brokers/event_lines.hpp"

namespace ombrel::brokers {

std::string_view next_event_line(std::string_view event, std::size_t& at) {
  std::size_t end = event.find_first_of("\r\n", at);
  if (end == std::string_view::npos) end = event.size();
  const std::string_view line = event.substr(at, end - at);
  at = end;
  if (at < event.size()) {
    const bool crlf = event[at] == '\r' && at + 1 < event.size() && event[at + 1] == '\n';
    at += crlf ? 2 : 1;
  }
  return line;
}

}  // namespace ombrel::brokers
