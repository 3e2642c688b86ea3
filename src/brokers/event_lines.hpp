#pragma once

// Lines of one relayed event-stream event, ended as a browser's event-stream
// parser ends them: at CRLF, at LF, or at a lone CR.

#include <cstddef>
#include <string_view>

namespace ombrel::brokers {

// The line starting at `at`, its ending left out; `at` moves past the
// ending. Call while `at < event.size()`.
std::string_view next_event_line(std::string_view event, std::size_t& at);

}  // namespace ombrel::brokers
