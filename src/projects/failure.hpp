#pragma once

// Why live projects data could not be had: every way the gateway probe, the
// RPC exchange or the rows built from its answers can fail ends in one of
// these.

#include <cstdint>

namespace ombrel::projects {

enum class ProjectsFailure : std::uint8_t {
  unsupported,        // no such gateway or contract
  unreachable,        // transport, closing or time limit
  permission_denied,  // the gateway refused access
  malformed,          // an answer that cannot be read safely
  oversized,          // an answer beyond the bounds
};

}  // namespace ombrel::projects
