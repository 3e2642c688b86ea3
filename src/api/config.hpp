#pragma once

// The service's own configuration. The environment does not change while the
// service runs, so start-up reads it once, in a fixed order whose first
// refusal ends the start, and hands the values on: through ApiState to the
// route handlers and to the layers they build. The authentication settings
// are read in the same phase into auth::AuthConfig, which ApiState carries in
// its AuthState.

#include <cstdint>
#include <string>

namespace ombrel::api {

inline constexpr std::uint16_t kDefaultApiPort = 8080;

struct ServiceConfig {
  // HOME, absolute.
  std::string home;
  // OMBREL_DATA_DIR and OMBREL_DIST_DIR, absolute.
  std::string data_dir;
  std::string dist_dir;
  // TVO_OWNER_BROKER_CONFIG is set: the private-instance guards were skipped.
  bool owner_broker = false;
  // OMBREL_API_PORT, else kDefaultApiPort.
  std::uint16_t port = kDefaultApiPort;
};

}  // namespace ombrel::api
