// Approval frames from the stand-in's chat child over a real socket pair: the
// reader's verdicts, the registry it leaves, the line it writes, and the
// events and clean-up of a run.

#include "approvals/socket/frames.hpp"
#include "approvals/socket/relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/runtime/blocking.hpp"
#include "core/process/spawn.hpp"
#include "json/codec.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/service_context.hpp"

namespace ombrel::approvals {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kProfile = "default";
constexpr std::string_view kSession = "chat-1";
constexpr std::string_view kRun = "run-1";
constexpr std::string_view kOperator = "op@example.test";

// The stand-in's chat child holding the child end as descriptor 198.
core::process::Child start_child(const ft::FakeHome& home, std::string_view mode, int child_fd) {
  core::process::Command cmd(home.tovrin.string());
  cmd.arg("chat").arg("-q").arg("go " + ft::chat_marker("tool_approval", mode)).arg("-Q").arg("--source").arg("ombrel");
  for (const auto& [k, v] : home.env) cmd.env(k, v);
  cmd.env("TOVRIN_APPROVAL_IPC_FD", "198")
      .env("TOVRIN_APPROVAL_IPC_PROFILE", std::string(kProfile))
      .env("TOVRIN_APPROVAL_IPC_SESSION", std::string(kSession))
      .env("TOVRIN_APPROVAL_IPC_RUN", std::string(kRun));
  cmd.cwd = home.profiles.at("default").string();
  cmd.stdout_mode = core::process::OutputMode::kNull;
  cmd.stderr_mode = core::process::OutputMode::kNull;
  cmd.fds.push_back({child_fd, 198});
  auto child = core::process::spawn(cmd);
  if (!child) throw std::runtime_error(child.error().message);
  return std::move(*child);
}

struct RunOutcome {
  std::string diag;
  std::vector<ApprovalRecord> queued;
  std::vector<ApprovalRecord> registered;
  int exit_code = -1;
};

// Runs the reader against one child on a thread; every accepted request is
// approved (when `decide`) so that the child goes on to its end.
RunOutcome run_mode(const ft::FakeHome& home, std::string_view mode, bool decide) {
  Registry registry{ombrel::core::real_clock()};
  auto pair = create_approval_socket_pair();
  if (!pair) throw std::runtime_error(pair.error().message);
  auto channel = new_approval_channel();
  auto child = start_child(home, mode, pair->second.get());
  pair->second.reset();

  ApprovalLaunchContext ctx{std::string(kProfile), std::string(kSession), std::string(kRun), std::string(kOperator),
                            static_cast<std::uint32_t>(child.pid()), std::move(channel.sender),
                            std::move(pair->first)};
  RunOutcome out;
  test::CollectedDiag diag;
  std::thread reader([&] { read_approval_frames(registry, std::move(ctx), diag); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    while (auto record = channel.receiver->try_receive()) {
      if (decide) {
        EXPECT_TRUE(apply_approval_decision(registry, kOperator, record->approval_id, kProfile, kSession, kRun,
                                            ApprovalDecision::approve)
                        .has_value());
      }
      out.queued.push_back(std::move(*record));
    }
    ended = channel.receiver->is_closed() && channel.receiver->size() == 0;
    if (!ended) std::this_thread::sleep_for(5ms);
  }
  child.kill();
  reader.join();
  for (const std::string& line : diag.lines()) out.diag += line + "\n";
  auto status = child.wait_blocking();
  out.exit_code = status.code();
  out.registered = list_approvals(registry, kOperator);
  return out;
}

TEST(ApprovalFrames, ChildModesAgainstTheReader) {
  ft::FakeTovrin fake;
  const std::string invalid = "[approval-ipc] rejected child frame: approval frame is invalid\n";
  const std::string mismatch = "[approval-ipc] rejected child frame: approval request binding does not match\n";
  struct Case {
    const char* mode;
    std::size_t accepted;
    std::string line;
  };
  const Case cases[] = {
      {"ok", 1, ""},
      {"extra_member", 1, ""},
      {"expiry_3600", 1, ""},
      {"label_512", 1, ""},
      {"frame_65536", 1, ""},
      {"frame_65537", 0, invalid},
      {"version_1_0", 0, invalid},
      {"other_type", 0, invalid},
      {"choices_reversed", 0, invalid},
      {"choices_one", 0, invalid},
      {"expiry_equal", 0, invalid},
      {"expiry_3600_5", 0, invalid},
      {"label_513", 0, invalid},
      {"label_blank", 0, invalid},
      {"label_nul", 0, invalid},
      {"empty_line", 0, invalid},
      {"trailing_text", 0, invalid},
      {"duplicate_id", 1, invalid},
      {"other_run", 0, mismatch},
      {"other_session", 0, mismatch},
      {"other_profile", 0, mismatch},
      {"no_newline", 0, invalid},
      {"exit_after_send", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The child that leaves right after sending is not answered: its request
    // stays pending.
    auto out = run_mode(fake.home(), c.mode, std::string_view(c.mode) != "exit_after_send");
    EXPECT_EQ(out.diag, c.line);
    EXPECT_EQ(out.queued.size(), c.accepted);
    EXPECT_EQ(out.registered.size(), c.accepted);
    if (c.accepted == 1) {
      const auto& r = out.registered.at(0);
      EXPECT_EQ(r.approval_id, "ap-1");
      EXPECT_EQ(r.profile, kProfile);
      EXPECT_EQ(r.session_id, kSession);
      EXPECT_EQ(r.run_id, kRun);
      EXPECT_NE(r.child_pid, 0u);
      EXPECT_EQ(r.choices, (std::vector<std::string>{"approve", "deny"}));
      EXPECT_EQ(r.approval_class, "shell");
      const std::string_view mode = c.mode;
      if (mode == "exit_after_send") {
        EXPECT_EQ(r.status, ApprovalStatus::pending);
      } else if (mode != "duplicate_id") {
        // The decision reached the child, which then answered and ended.
        EXPECT_EQ(r.status, ApprovalStatus::approved);
        EXPECT_EQ(out.exit_code, 0);
      }
    }
  }
}

TEST(ApprovalFrames, DecodeChecksInOrder) {
  Registry registry{ombrel::core::real_clock()};
  ApprovalLaunchContext ctx{"p", "s", "r", "op", 42, {}, {}};
  auto writer = std::make_shared<ApprovalSocket>(core::UniqueFd());
  const Json good = {{"protocol", "tovrin.approval.v1"}, {"version", 1}, {"type", "approval.pending"},
                     {"profile", "p"}, {"session", "s"}, {"run", "r"}, {"approval_id", " a1 "},
                     {"label", "token=sk-abcdefghijklmnopqrstuvwx"}, {"description", "d"},
                     {"approval_class", "c"}, {"choices", {"approve", "deny"}}, {"created_at", 100.25},
                     {"expires_at", 3700.25}};
  auto with = [&](const char* key, Json v) {
    Json j = good;
    j[key] = std::move(v);
    return j;
  };
  auto without = [&](const char* key) {
    Json j = good;
    j.erase(key);
    return j;
  };
  const auto invalid = ApprovalError{ApprovalErrorKind::invalid_frame};
  const auto mismatch = ApprovalError{ApprovalErrorKind::binding_mismatch};
  const std::pair<Json, ApprovalError> refused[] = {
      {Json::array(), invalid},
      {with("version", -1), invalid},
      {with("created_at", -1), invalid},
      {with("created_at", "100"), invalid},
      {without("expires_at"), invalid},
      {with("expires_at", 3700.2500001), invalid},
      {with("expires_at", 1e300), invalid},
      // Lifetimes at and past what nanoseconds can hold: refused, never
      // wrapped into a short one.
      {with("expires_at", 100), invalid},
      {with("expires_at", 9223372037), invalid},
      {with("expires_at", 9223372137.25), invalid},
      {with("expires_at", 129127208516), invalid},
      {with("expires_at", 253402300799), invalid},
      {with("created_at", 253402300799), invalid},
      {with("choices", {"approve", 1}), invalid},
      // Binding before the texts: a bad label with another run is a mismatch.
      {with("run", 7), mismatch},
      {without("session"), mismatch},
      {with("label", ""), invalid},
      {with("approval_id", std::string(257, 'a')), invalid},
      {with("approval_class", std::string(129, 'c')), invalid},
      {with("description", std::string(2001, 'd')), invalid},
  };
  for (const auto& [frame, error] : refused) {
    auto r = decode_approval_frame(registry, ctx, frame, writer);
    ASSERT_FALSE(r.has_value()) << frame.dump();
    EXPECT_EQ(r.error(), error) << frame.dump();
  }
  {
    Json both = with("run", "other");
    both["label"] = "";
    auto r = decode_approval_frame(registry, ctx, both, writer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), mismatch);
  }
  EXPECT_TRUE(list_approvals(registry, "op").empty());

  // Accepted: the id as sent, the label redacted, fractions to the nanosecond,
  // a description of 2000 characters (multi-byte ones counted as one).
  Json accepted = with("description", std::string(1999, 'd') + "\xce\xb2");
  auto r = decode_approval_frame(registry, ctx, accepted, writer);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->approval_id, " a1 ");
  EXPECT_EQ(r->label.find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos) << r->label;
  EXPECT_EQ(r->child_pid, 42u);
  EXPECT_EQ(r->created_at.nanos, 250'000'000u);
  EXPECT_EQ(core::format_rfc3339(r->expires_at), "1970-01-01T01:01:40.250Z");
  // The same id again is refused and leaves the first entry as it was.
  auto again = decode_approval_frame(registry, ctx, accepted, writer);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), invalid);
  EXPECT_EQ(list_approvals(registry, "op").size(), 1u);
}

TEST(ApprovalFrames, ReadFailureEndsQuietlyAndSocketPairFailureIsReported) {
  auto failing = [](int, int, int, int*) -> int {
    errno = EMFILE;
    return -1;
  };
  auto pair = create_approval_socket_pair(+failing);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().message, "Too many open files (os error 24)");

  // A descriptor that cannot be read (a listening socket) is a closed channel:
  // no line, the queue ends.
  Registry registry{ombrel::core::real_clock()};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  auto channel = new_approval_channel();
  ApprovalLaunchContext ctx{"p", "s", "r", "op", 1, std::move(channel.sender), core::UniqueFd(fd)};
  test::CollectedDiag diag;
  read_approval_frames(registry, std::move(ctx), diag);
  EXPECT_TRUE(diag.lines().empty());
  EXPECT_TRUE(channel.receiver->is_closed());
}

struct ActivityLog : runs::RunActivityMarks {
  std::vector<std::string> labels;
  void mark_run_activity(std::uint64_t, std::string_view label) override { labels.emplace_back(label); }
  void mark_weak_run_activity(std::uint64_t, std::string_view) override {}
  void set_native_session_id(std::string_view) override {}
  std::uint64_t last_activity_time() const override { return 0; }
};

std::string frame_line(std::string_view id) {
  Json f = {{"protocol", "tovrin.approval.v1"}, {"version", 1}, {"type", "approval.pending"},
            {"profile", "p"}, {"session", "s"}, {"run", "r"}, {"approval_id", id},
            {"label", "Run"}, {"description", "d"}, {"approval_class", "shell"},
            {"choices", {"approve", "deny"}}, {"created_at", 1000}, {"expires_at", 1600}};
  return f.dump() + "\n";
}

// Sends one frame as the child and waits until the reader has queued it.
bool child_asks(int child_fd, PendingApprovalQueue& queue, std::string_view id) {
  const std::string line = frame_line(id);
  if (::write(child_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (queue.try_receive()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ApprovalRun, PendingNoticesThenCancellationAtTheEnd) {
  auto registry = std::make_shared<Registry>(ombrel::core::real_clock());
  boost::asio::io_context io;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  core::UniqueFd service(sv[0]);
  core::UniqueFd child(sv[1]);
  const int supervisor = ::fcntl(service.get(), F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(supervisor, 0);

  std::vector<std::pair<std::string, Json>> events;
  ActivityLog activity;
  ApprovalEventEmit emit = [&](std::string type, Json payload) -> boost::asio::awaitable<void> {
    events.emplace_back(std::move(type), std::move(payload));
    co_return;
  };
  test::CollectedDiag diag;
  auto channel = new_approval_channel();
  RunApprovalHandles handles;
  handles.socket = core::UniqueFd(supervisor);
  handles.relay = spawn_approval_relay(io.get_executor(), channel.receiver, emit, &activity, core::real_clock());
  handles.reader = spawn_approval_reader(
      ApprovalLaunchContext{"p", "s", "r", "op", 7, std::move(channel.sender), std::move(service)}, registry,
      core::default_blocking_pool(), diag);

  const std::string lines = frame_line("a1") + frame_line("a2");
  ASSERT_EQ(::write(child.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  // The child stays: the clean-up's shutdown is what ends the reader.
  test::run_sync(io, cancel_run_approvals(handles, std::string("r"), emit, *registry, core::default_blocking_pool()));

  std::vector<std::string> types;
  for (const auto& [type, payload] : events) types.push_back(type);
  EXPECT_EQ(types, (std::vector<std::string>{"approval.pending", "status", "approval.pending", "status",
                                             "approval.cancelled", "approval.cancelled"}));
  EXPECT_EQ(activity.labels, (std::vector<std::string>{"approval_pending", "approval_pending"}));
  EXPECT_EQ(events[1].second, Json({{"approval_id", "a1"},
                                    {"expires_at", "1970-01-01T00:26:40Z"},
                                    {"message", "Approval required before Tovrin can continue."},
                                    {"phase", "awaiting_approval"}}));
  EXPECT_EQ(events[0].second["status"], "pending");
  EXPECT_EQ(events[4].second["status"], "cancelled");
  EXPECT_FALSE(handles.socket);
  EXPECT_FALSE(handles.reader.valid());
  EXPECT_FALSE(run_has_pending_approval(*registry, "r"));

  // A run that ends with nothing pending appends nothing.
  events.clear();
  RunApprovalHandles empty;
  test::run_sync(io, cancel_run_approvals(empty, std::string("r"), emit, *registry, core::default_blocking_pool()));
  EXPECT_TRUE(events.empty());
}

// The reader holds its registry: a run whose other holders let go of it
// while the child still asks registers into a live registry, not a freed one.
TEST(ApprovalRun, TheReaderKeepsItsRegistryWhileItReads) {
  auto registry = std::make_shared<Registry>(ombrel::core::real_clock());
  const std::weak_ptr<Registry> watched = registry;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  core::UniqueFd child(sv[1]);
  test::CollectedDiag diag;
  auto channel = new_approval_channel();
  ApprovalTask reader = spawn_approval_reader(
      ApprovalLaunchContext{"p", "s", "r", "op", 7, std::move(channel.sender), core::UniqueFd(sv[0])},
      std::move(registry), core::default_blocking_pool(), diag);
  ASSERT_FALSE(registry);

  ASSERT_TRUE(child_asks(child.get(), *channel.receiver, "a1"));
  auto held = watched.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(list_approvals(*held, "op").size(), 1u);

  child.reset();
  boost::asio::io_context io;
  test::run_sync(io, reader.join());
  EXPECT_TRUE(channel.receiver->is_closed());
}

// A child that keeps its end open and never writes: waking the reader ends
// it at once, quietly, and its queue ends with it; no pool thread stays on
// the socket.
TEST(ApprovalRun, AWokenReaderEndsWhileTheChildHoldsItsEnd) {
  auto registry = std::make_shared<Registry>(ombrel::core::real_clock());
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  core::UniqueFd child(sv[1]);
  auto channel = new_approval_channel();
  test::CollectedDiag diag;
  ApprovalTask reader = spawn_approval_reader(
      ApprovalLaunchContext{"p", "s", "r", "op", 7, std::move(channel.sender), core::UniqueFd(sv[0])}, registry,
      core::default_blocking_pool(), diag);
  ASSERT_TRUE(reader.valid());
  ASSERT_TRUE(child_asks(child.get(), *channel.receiver, "a1")) << "the reader reads while it waits in poll";

  reader.wake();
  test::ContextThread ctx;
  test::get(ctx.spawn(reader.join()));
  EXPECT_TRUE(diag.lines().empty());
  EXPECT_TRUE(channel.receiver->is_closed());
  EXPECT_EQ(list_approvals(*registry, "op").size(), 1u);
}

}  // namespace
}  // namespace ombrel::approvals
