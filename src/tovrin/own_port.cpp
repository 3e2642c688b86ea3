#include "tovrin/own_port.hpp"

#include <atomic>

namespace ombrel::tovrin {

namespace {
std::atomic<std::uint16_t> g_own_api_port{0};
}

std::uint16_t own_api_port() { return g_own_api_port.load(std::memory_order_acquire); }

void record_own_api_port(std::uint16_t port) { g_own_api_port.store(port, std::memory_order_release); }

}  // namespace ombrel::tovrin
