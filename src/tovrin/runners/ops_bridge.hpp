#pragma once

// The ops bridge: facts only the installed platform can compute (connector
// accounts, plugin settings, its configuration schema, its environment
// catalogue), asked of the embedded ops bridge script run by the platform's
// own interpreter, one process per request: one JSON request on standard
// input, one reply line {"ok": true, "value": ...} or {"ok": false,
// "error": ..., "code": ...} on standard output.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tovrin/layout.hpp"

namespace ombrel::tovrin {

struct OpsBridgeError {
  std::string message;
  std::string code;
  std::uint16_t status = 502;
};

struct OpsBridgeOptions {
  // Counted once the request has been written; the child is then killed.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
  // Each stream; more than this is read and dropped.
  std::size_t max_output = 8 * 1024 * 1024;
};

// The status of a failure code: bad_request 400, refused and connect_failed
// 409, unsupported 501, anything else 502.
std::uint16_t ops_bridge_status(std::string_view code);

// The reply's value, passed through the display sanitiser. The script runs
// under the bridge's interpreter in its install (Layout::ops_bridge_dir).
boost::asio::awaitable<std::expected<nlohmann::json, OpsBridgeError>> run_ops_bridge(const Layout& layout,
                                                                                     nlohmann::json request,
                                                                                     OpsBridgeOptions options = {});

}  // namespace ombrel::tovrin
