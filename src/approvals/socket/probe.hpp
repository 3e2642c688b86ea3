#pragma once

// Whether the installed agent platform speaks the approval socket protocol:
// its own interpreter prints what its approval module supports.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ombrel::tovrin {
class Layout;
}

namespace ombrel::approvals {

struct ApprovalProbeOutcome {
  std::string protocol;
  std::uint64_t version = 0;
  std::string source;
  bool available = false;

  friend bool operator==(const ApprovalProbeOutcome&, const ApprovalProbeOutcome&) = default;
};

inline constexpr std::string_view kApprovalProbeUnsupported =
    "Tovrin runtime does not advertise exact tovrin.approval.v1 protected-write support";

// The verdict on the JSON value the probe printed.
std::expected<ApprovalProbeOutcome, std::string> probe_approval_protocol(const nlohmann::json& value);

// Runs the probe with the approval runtime's interpreter
// (Layout::approval_interpreter); the outcome or a failure text. A probe that
// has not ended within `limit` is killed.
boost::asio::awaitable<std::expected<ApprovalProbeOutcome, std::string>> probe_approval_ipc_support(
    const tovrin::Layout& layout, std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

}  // namespace ombrel::approvals
