#include "approvals/registry.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "approvals/approval_fixture.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"

namespace ombrel::approvals {
namespace {

using namespace std::chrono_literals;

TEST(ApprovalRegistry, SecondInsertOfAnIdIsRefusedAndKeepsTheFirst) {
  Registry reg{ombrel::core::real_clock()};
  std::atomic<int> first = 0, second = 0;
  ApprovalEntry a = live("a1");
  a.channel = counting(first);
  ASSERT_TRUE(insert_approval(reg, std::move(a)).has_value());
  ApprovalEntry b = live("a1", binding("other-run"));
  b.channel = counting(second);
  auto refused = insert_approval(reg, std::move(b));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "approval frame is invalid");
  EXPECT_EQ(refused.error().http_status(), 410);
  EXPECT_EQ(second, 0);  // dropped uncalled

  // The first approval still has its run and its channel.
  auto decided = apply_approval_decision(reg, "alice", "a1", "p1", "s1", "r1", ApprovalDecision::approve);
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(decided->status, ApprovalStatus::approved);
  EXPECT_EQ(first, 1);
}

TEST(ApprovalRegistry, ExpiryAtTheDeadlineAndCancellationWithout) {
  Registry reg{ombrel::core::real_clock()};
  const auto t0 = at(std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)));
  const auto t1 = at(std::chrono::sys_seconds(std::chrono::seconds(1'700'000'900)));
  ASSERT_TRUE(insert_approval(reg, entry("due", binding("r1"), t0, t1)).has_value());
  ASSERT_TRUE(insert_approval(reg, entry("late", binding("r2"), t0, t1)).has_value());
  std::atomic<int> calls = 0;
  ApprovalEntry kept = entry("kept", binding("r3"), t0, now_plus(900s));
  kept.channel = counting(calls);
  ASSERT_TRUE(insert_approval(reg, std::move(kept)).has_value());

  // A deadline equal to now is due.
  {
    Registry one{ombrel::core::real_clock()};
    ASSERT_TRUE(insert_approval(one, entry("x", binding(), t0, t1)).has_value());
    expire_approvals(one, t1);
    EXPECT_EQ(one.entries.at("x").record.status, ApprovalStatus::expired);
    EXPECT_EQ(one.entries.at("x").record.resolved_at, t1);
  }

  // Nobody looked at r2 since its deadline passed: its run's end cancels it.
  auto cancelled = cancel_pending_approvals(reg, "r2");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].approval_id, "late");
  EXPECT_EQ(cancelled[0].status, ApprovalStatus::cancelled);
  EXPECT_TRUE(cancelled[0].resolved_at.has_value());
  EXPECT_TRUE(cancel_pending_approvals(reg, "r2").empty());

  EXPECT_FALSE(run_has_pending_approval(reg, "r1"));  // expired on the way
  EXPECT_EQ(reg.entries.at("due").record.status, ApprovalStatus::expired);
  EXPECT_TRUE(run_has_pending_approval(reg, "r3"));
  EXPECT_EQ(calls, 0);
}

TEST(ApprovalRegistry, ListingFiltersByOwnerSessionAndProfileOldestFirst) {
  Registry reg{ombrel::core::real_clock()};
  const auto base = std::chrono::sys_seconds(std::chrono::seconds(4'000'000'000));
  auto add = [&](std::string id, ApprovalBinding b, int created) {
    ASSERT_TRUE(insert_approval(reg, entry(std::move(id), std::move(b), at(base + std::chrono::seconds(created)),
                                           at(base + std::chrono::seconds(created + 900))))
                    .has_value());
  };
  add("c", binding("r1", "alice", "s1", "p1"), 30);
  add("a", binding("r1", "alice", "s1", "p1"), 10);
  add("b", binding("r2", "alice", "", "p2"), 20);
  add("z", binding("r3", "bob", "s1", "p1"), 5);

  auto ids = [](const std::vector<ApprovalRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.approval_id);
    return out;
  };
  EXPECT_EQ(ids(list_approvals(reg, "alice")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids(list_approvals(reg, "alice", "s1")), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids(list_approvals(reg, "alice", "")), (std::vector<std::string>{"b"}));
  EXPECT_EQ(ids(list_approvals(reg, "alice", std::nullopt, "p2")), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(list_approvals(reg, "carol", "s1").empty());
  EXPECT_TRUE(list_approvals(reg, "Alice").empty());
}

TEST(ApprovalRegistry, DecisionLineToTheChildByteForByte) {
  Registry reg{ombrel::core::real_clock()};
  SocketPair pair;
  ApprovalEntry e = live("a1");
  e.channel = pair.service;
  ASSERT_TRUE(insert_approval(reg, std::move(e)).has_value());

  auto decided = apply_approval_decision(reg, "alice", "a1", "p1", "s1", "r1", ApprovalDecision::deny);
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(decided->status, ApprovalStatus::denied);
  ASSERT_TRUE(decided->resolved_at.has_value());
  EXPECT_EQ(pair.drain(),
            "{\"approval_id\":\"a1\",\"choice\":\"deny\",\"profile\":\"p1\",\"protocol\":\"tovrin.approval.v1\","
            "\"run\":\"r1\",\"session\":\"s1\",\"type\":\"approval.decision\",\"version\":1}\n");

  // A second decision returns the record as it is and writes nothing.
  auto again = apply_approval_decision(reg, "alice", "a1", "p1", "s1", "r1", ApprovalDecision::approve);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, ApprovalStatus::denied);
  EXPECT_EQ(again->resolved_at, decided->resolved_at);
  EXPECT_EQ(pair.drain(), "");

  // The record's forms: declaration order, then byte order as a value.
  const std::string record = json::to_text(*decided);
  EXPECT_TRUE(record.starts_with("{\"approval_id\":\"a1\",\"protocol\":\"tovrin.approval.v1\",\"version\":1,"))
      << record;
  EXPECT_TRUE(record.ends_with(",\"approval_class\":\"shell\",\"status\":\"denied\",\"resolved_at\":\"" +
                               core::format_rfc3339(*decided->resolved_at) + "\"}"))
      << record;
  const std::string value = json::dump(json::to_value(*decided));
  EXPECT_TRUE(value.starts_with("{\"approval_class\":\"shell\",\"approval_id\":\"a1\",\"child_pid\":4242,\"choices\""))
      << value;
}

TEST(ApprovalRegistry, DecisionChecksInOrder) {
  Registry reg{ombrel::core::real_clock()};
  std::atomic<int> calls = 0;
  ApprovalEntry e = live("a1");
  e.channel = counting(calls);
  ASSERT_TRUE(insert_approval(reg, std::move(e)).has_value());
  ASSERT_TRUE(insert_approval(reg, entry("old", binding(), now_plus(-20s), now_plus(-1s))).has_value());

  struct Case {
    std::string principal, id, profile, session, run;
    ApprovalErrorKind kind;
    std::string_view text;
    int status;
  };
  const std::vector<Case> cases = {
      {"alice", "nope", "p1", "s1", "r1", ApprovalErrorKind::not_found, "approval request not found", 404},
      // Another principal is refused before the binding is compared.
      {"bob", "a1", "px", "sx", "rx", ApprovalErrorKind::operator_mismatch,
       "approval request belongs to another authenticated operator", 403},
      {"alice", "a1", "p1", "s1", "r2", ApprovalErrorKind::binding_mismatch, "approval request binding does not match",
       409},
      {"alice", "a1", "p1", "s2", "r1", ApprovalErrorKind::binding_mismatch, "approval request binding does not match",
       409},
      {"alice", "a1", "P1", "s1", "r1", ApprovalErrorKind::binding_mismatch, "approval request binding does not match",
       409},
  };
  for (const auto& c : cases) {
    auto r = apply_approval_decision(reg, c.principal, c.id, c.profile, c.session, c.run, ApprovalDecision::approve);
    ASSERT_FALSE(r.has_value()) << c.principal << " " << c.run;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().http_status(), c.status);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(reg.entries.at("a1").record.status, ApprovalStatus::pending);

  // Past its deadline: the record comes back expired, nothing delivered.
  auto late = apply_approval_decision(reg, "alice", "old", "p1", "s1", "r1", ApprovalDecision::approve);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->status, ApprovalStatus::expired);
}

TEST(ApprovalRegistry, FailedCallbackLeavesThePendingApprovalWithoutChannel) {
  Registry reg{ombrel::core::real_clock()};
  std::atomic<int> calls = 0;
  ApprovalDecision seen = ApprovalDecision::approve;
  ApprovalEntry e = live("svc");
  e.channel = counting(calls, std::unexpected(ApprovalError{ApprovalErrorKind::channel_closed}), &seen);
  ASSERT_TRUE(insert_approval(reg, std::move(e)).has_value());

  auto r = apply_approval_decision(reg, "alice", "svc", "p1", "s1", "r1", ApprovalDecision::deny);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ApprovalErrorKind::channel_closed);
  EXPECT_EQ(seen, ApprovalDecision::deny);
  EXPECT_EQ(reg.entries.at("svc").record.status, ApprovalStatus::pending);
  EXPECT_FALSE(reg.entries.at("svc").channel.has_value());

  auto again = apply_approval_decision(reg, "alice", "svc", "p1", "s1", "r1", ApprovalDecision::approve);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ApprovalErrorKind::channel_closed);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(run_has_pending_approval(reg, "r1"));
}

TEST(ApprovalRegistry, ChildThatStoppedReadingGivesChannelClosedWithinTheLimit) {
  Registry reg{ombrel::core::real_clock()};
  reg.decision_write_limit = 200ms;
  SocketPair pair;
  int small = 4096;
  ::setsockopt(pair.service->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Fill the socket until the kernel takes no more.
  const std::string chunk(4096, 'x');
  while (::send(pair.service->fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  ApprovalEntry e = live("a1");
  e.channel = pair.service;
  ASSERT_TRUE(insert_approval(reg, std::move(e)).has_value());

  const auto start = std::chrono::steady_clock::now();
  auto r = apply_approval_decision(reg, "alice", "a1", "p1", "s1", "r1", ApprovalDecision::approve);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ApprovalErrorKind::channel_closed);
  EXPECT_LT(took, 5s);
  // The registry lock is free again.
  EXPECT_TRUE(run_has_pending_approval(reg, "r1"));
}

TEST(ApprovalRegistry, ClosedChildSocketGivesChannelClosed) {
  Registry reg{ombrel::core::real_clock()};
  SocketPair pair;
  pair.child.reset();
  ApprovalEntry e = live("a1");
  e.channel = pair.service;
  ASSERT_TRUE(insert_approval(reg, std::move(e)).has_value());
  auto r = apply_approval_decision(reg, "alice", "a1", "p1", "s1", "r1", ApprovalDecision::approve);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ApprovalErrorKind::channel_closed);
}

TEST(ApprovalRegistry, ReleasedChannelsCloseTheSharedSocketWithTheLastHolder) {
  Registry reg{ombrel::core::real_clock()};
  SocketPair pair;
  for (const char* id : {"a1", "a2"}) {
    ApprovalEntry e = live(id);
    e.channel = pair.service;
    ASSERT_TRUE(insert_approval(reg, std::move(e)).has_value());
  }
  std::weak_ptr<ApprovalSocket> weak = pair.service;
  pair.service.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(cancel_pending_approvals(reg, "r1").size(), 2u);
  EXPECT_TRUE(weak.expired());
  char c;
  EXPECT_EQ(::recv(pair.child.get(), &c, 1, MSG_DONTWAIT), 0);  // the peer sees the end
}

}  // namespace
}  // namespace ombrel::approvals
