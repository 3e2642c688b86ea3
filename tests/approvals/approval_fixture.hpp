#pragma once

// Approvals for tests: bindings, registry entries around now, decision
// callbacks that count their calls, and the two ends of an approval socket.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "approvals/registry.hpp"

namespace ombrel::approvals {

using namespace std::chrono_literals;

inline core::DateTime at(std::chrono::sys_seconds s) { return core::DateTime::from_time_point(s); }
inline core::DateTime now_plus(std::chrono::seconds d) {
  return core::DateTime::from_time_point(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() + d));
}

inline ApprovalBinding binding(std::string run = "r1", std::string owner = "alice", std::string session = "s1",
                               std::string profile = "p1") {
  return {std::move(profile), std::move(session), std::move(run), std::move(owner), 4242};
}

inline ApprovalEntry entry(std::string id, ApprovalBinding b, core::DateTime created, core::DateTime expires) {
  ApprovalEntry e;
  e.record.approval_id = std::move(id);
  e.record.profile = b.profile;
  e.record.session_id = b.session_id;
  e.record.run_id = b.run_id;
  e.record.child_pid = b.child_pid;
  e.record.label = "Run shell command";
  e.record.choices = {"approve", "deny"};
  e.record.created_at = created;
  e.record.expires_at = expires;
  e.record.approval_class = "shell";
  e.binding = std::move(b);
  return e;
}

inline ApprovalEntry live(std::string id, ApprovalBinding b = binding()) {
  return entry(std::move(id), std::move(b), now_plus(-1s), now_plus(900s));
}

// A decision callback that counts its calls and answers `result`.
inline DecisionCallback counting(std::atomic<int>& calls, std::expected<void, ApprovalError> result = {},
                                 ApprovalDecision* seen = nullptr) {
  return [&calls, result, seen](ApprovalDecision d) {
    ++calls;
    if (seen) *seen = d;
    return result;
  };
}

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    service = std::make_shared<ApprovalSocket>(core::UniqueFd(fds[0]));
    child = core::UniqueFd(fds[1]);
  }
  std::string drain() {
    std::string out;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(child.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  std::shared_ptr<ApprovalSocket> service;
  core::UniqueFd child;
};

}  // namespace ombrel::approvals
