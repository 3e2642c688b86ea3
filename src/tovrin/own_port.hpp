#pragma once

#include <cstdint>

namespace ombrel::tovrin {

// The port this server's HTTP listener is bound to, for loopback callbacks
// of the platform (the voice tool's grant URL). Recorded once the listener
// is bound, so a callback never goes to a port another process may hold;
// 0 before that.
std::uint16_t own_api_port();
void record_own_api_port(std::uint16_t port);

}  // namespace ombrel::tovrin
