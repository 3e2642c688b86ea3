#include "calls/tools/voice_tool_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/wait.hpp"
#include "voice_tools_fixture.hpp"

namespace ombrel::calls {
namespace {

using nlohmann::json;

// The agent's end of a voice tool channel whose service end is served.
class VoiceToolSocket : public ::testing::Test, public test::VoiceToolsFixture {
 protected:
  VoiceToolSocket() {
    add_chat("s1", "work");
    call = open_call();
  }

  ~VoiceToolSocket() override {
    if (stop) stop();
  }

  void serve(int send_buffer = 0) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (send_buffer > 0) {
      ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
      ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &send_buffer, sizeof send_buffer);
    }
    peer = core::UniqueFd(fds[1]);
    stop = spawn_voice_tool_server(runtime.executor(), core::UniqueFd(fds[0]), call, room);
  }

  void put(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(peer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next reply line, or nothing at the end of the stream.
  std::optional<std::string> reply() {
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      pollfd p{peer.get(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) throw std::runtime_error("no reply within a minute");
      char buf[4096];
      const ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits until the server sleeps until `limit` from now.
  void wait_sleeping(core::Clock::Duration limit) {
    test::wait_or_throw([&] { return clock->next_deadline() == clock->mono_now() + limit; }, "the server's wait");
  }

  static std::string list_line(const std::string& id) { return R"({"request_id":")" + id + R"(","op":"list"})" "\n"; }

  std::shared_ptr<voice::VoiceSession> call;
  core::UniqueFd peer;
  std::string pending;
  std::function<void()> stop;
};

TEST_F(VoiceToolSocket, PipelinedAndSplitRequestsAreAnsweredInOrder) {
  serve();
  put(list_line("a") + list_line("b"));
  auto first = json::parse(reply().value());
  auto second = json::parse(reply().value());
  EXPECT_EQ(first["request_id"], "a");
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(second["request_id"], "b");

  // Pieces with pauses shorter than the idle limit, together spanning more
  // than one: each piece gets a fresh limit. The first piece ends a whole
  // request, so its reply tells that the server has read the piece.
  const std::string line = list_line("c");
  const auto almost = kVoiceToolIdleLimit - std::chrono::seconds(1);
  wait_sleeping(kVoiceToolIdleLimit);
  clock->advance(almost);
  put(list_line("c0") + line.substr(0, 10));
  EXPECT_EQ(json::parse(reply().value())["request_id"], "c0");
  clock->advance(almost);
  put(line.substr(10));
  EXPECT_EQ(json::parse(reply().value())["request_id"], "c");

  // A refused request is answered and the channel stays open.
  put(R"({"request_id":"d","op":"nope"})" "\n");
  EXPECT_EQ(reply().value(), R"({"error":"Unknown voice operation or request id","ok":false,"request_id":"d"})");
  put(list_line("e"));
  EXPECT_TRUE(reply().has_value());
}

TEST_F(VoiceToolSocket, LineLimits) {
  // White space before the newline pads a valid request to the limit.
  auto padded = [](std::size_t total) {
    std::string line = R"({"request_id":"big","op":"list"})";
    line.append(total - line.size() - 1, ' ');
    return line + "\n";
  };
  serve();
  put(padded(voice::kVoiceToolRequestLineMax));
  EXPECT_EQ(json::parse(reply().value())["request_id"], "big");
  put(padded(voice::kVoiceToolRequestLineMax + 1));
  EXPECT_EQ(reply(), std::nullopt);
}

TEST_F(VoiceToolSocket, RepliesUpTo64000Bytes) {
  // "list" names every agent of a global call unclipped: the name sets the
  // reply's length byte for byte.
  app().agents["wordy"].id = "wordy";
  serve();
  put(list_line("probe"));
  const std::size_t base = reply().value().size();
  auto sized = [&](const std::string& id, std::size_t total) {
    app().agents["wordy"].name = std::string(total - base - (id.size() - 5), 'w');
    put(list_line(id));
    return reply();
  };
  const auto fits = sized("fits1", voice::kVoiceToolReplyMax);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), voice::kVoiceToolReplyMax);
  EXPECT_EQ(sized("over1", voice::kVoiceToolReplyMax + 1), std::nullopt);
}

TEST_F(VoiceToolSocket, UndecodableLinesCloseWithoutAReply) {
  for (const std::string line : {R"({"request_id":"r","op":"list","extra":1})",
                                 R"({"request_id":"r","op":"history","offset":-1})", R"({"request_id":"r"})",
                                 R"({"request_id":"r","op":"list"} x)"}) {
    pending.clear();
    serve();
    put(line + "\n");
    EXPECT_EQ(reply(), std::nullopt) << line;
    stop();
  }
}

TEST_F(VoiceToolSocket, IdleChannelCloses) {
  serve();
  wait_sleeping(kVoiceToolIdleLimit);
  clock->advance(kVoiceToolIdleLimit);
  EXPECT_EQ(reply(), std::nullopt);
}

TEST_F(VoiceToolSocket, NoIdleLimitRunsWhileARequestIsHandled) {
  // A confirmation window longer than the idle limit.
  room.confirmation_window = 2 * kVoiceToolIdleLimit;
  serve();
  put(R"({"request_id":"s","op":"send","session_id":"s1","agent_id":"work","content":"hi"})" "\n");
  // Proposed, and the idle watch and the confirmation wait both asleep.
  auto proposed = [&] {
    return on_runtime([](voice::VoiceSession& c) -> boost::asio::awaitable<bool> {
      auto guard = co_await c.state_lock.lock();
      co_return !c.state.events.empty();
    }(*call));
  };
  test::wait_or_throw([&] { return proposed() && clock->sleeper_count() == 2; }, "the confirmation wait");
  clock->advance(kVoiceToolIdleLimit + std::chrono::seconds(1));
  clock->advance(kVoiceToolIdleLimit);
  const auto answered = reply();
  ASSERT_TRUE(answered);
  EXPECT_EQ(json::parse(*answered)["value"], voice_refusal_object());
}

TEST_F(VoiceToolSocket, PeerThatStopsReadingIsLeftAfterTheWriteLimit) {
  serve(1);
  std::string many;
  for (int i = 0; i < 400; ++i) many += list_line("r" + std::to_string(i));
  put(many);
  // Whenever the server waits on a reply write, its limit passes; a write
  // that finished just before may leave its wait behind for a moment, so
  // this goes on until the server has let go of the peer.
  test::wait_or_throw(
      [&] {
        pollfd p{peer.get(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLRDHUP) != 0) return true;
        if (clock->next_deadline() == clock->mono_now() + kVoiceToolWriteLimit) clock->advance(kVoiceToolWriteLimit);
        return false;
      },
      "the server to give up on a peer that stopped reading");
  std::size_t answered = 0;
  while (reply()) ++answered;
  EXPECT_LT(answered, 400u);
}

TEST_F(VoiceToolSocket, StopEndsTheChannel) {
  serve();
  put(list_line("a"));
  ASSERT_TRUE(reply());
  stop();
  EXPECT_EQ(reply(), std::nullopt);
}

}  // namespace
}  // namespace ombrel::calls
