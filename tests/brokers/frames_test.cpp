// The frame reader and writer over a real socket pair: the length checks
// that come before any allocation, the ends of stream inside the prefix and
// the body, and the one deadline that covers a whole frame.

#include "brokers/frames.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "wire_fixture.hpp"

namespace ombrel::brokers {
namespace {

using namespace test_wire;

class FrameReader : public SocketPairTest {};

TEST_F(FrameReader, LengthAndEndOfStream) {
  constexpr std::size_t kMax = 16;
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    std::optional<std::string> body;  // nullopt: refused
    std::string error;
    std::size_t left_unread;  // what the reader must not have touched
  };
  const std::string max_body(kMax, 'm');
  const Case cases[] = {
      {"length 0 reads nothing more", prefixed("") + "xyz", false, std::nullopt, "frame size", 3},
      {"the maximum plus one reads nothing more", prefixed(max_body + "+"), false, std::nullopt, "frame size",
       kMax + 1},
      {"exactly the maximum", prefixed(max_body) + "next", false, max_body, "", 4},
      {"two bytes of the length, then close", std::string("\0\0", 2), true, std::nullopt, "unexpected end of file",
       0},
      {"close inside the body", prefixed("0123456789").substr(0, 9), true, std::nullopt, "early eof", 0},
      {"a body with any bytes", prefixed(std::string("\0\xff{", 3)), false, std::string("\0\xff{", 3), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerSocket reader{ctx.io()}, writer{ctx.io()};
    boost::asio::local::connect_pair(reader, writer);
    boost::asio::write(writer, boost::asio::buffer(c.sent));
    if (c.close_after) writer.shutdown(BrokerSocket::shutdown_send);
    auto got = run(read_frame(reader, kMax, 5s, clock));
    if (c.body) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
    EXPECT_EQ(ctx.call([&] { return reader.available(); }), c.left_unread);
  }
}

// The announced length is the peer's word, not yet checked by anything: a
// frame that announces 80 MiB and stops after a few bytes holds little
// while it waits, and one sent whole in pieces still reads whole.
TEST_F(FrameReader, TheBodyIsHeldAsItArrivesNotAsItIsAnnounced) {
  constexpr std::size_t kAnnounced = std::size_t{80} << 20;
  auto byte_at = [](std::size_t i) { return static_cast<char>((i * 131 + i / 4099) & 0xFF); };
  std::string head;
  for (std::size_t i = 0; i < 100; ++i) head.push_back(byte_at(i));
  const std::size_t before = resident_bytes();
  auto pending = ctx.spawn(read_frame(near, kAnnounced, 5s, clock));
  const std::string length{static_cast<char>(kAnnounced >> 24), static_cast<char>((kAnnounced >> 16) & 0xFF),
                           static_cast<char>((kAnnounced >> 8) & 0xFF), static_cast<char>(kAnnounced & 0xFF)};
  send_raw(length + head);
  test::wait_or_throw([&] { return unread_on_near() == 0 && clock.sleeper_count() == 1; }, "the body read");
  const std::size_t waiting = resident_bytes();
  EXPECT_LT(waiting, before + (std::size_t{16} << 20)) << "resident growth while 100 bytes have arrived";

  std::string body(kAnnounced, '\0');
  for (std::size_t i = 0; i < kAnnounced; ++i) body[i] = byte_at(i);
  for (std::size_t at = head.size(); at < kAnnounced; at += std::size_t{3} << 20) {
    send_raw(std::string_view(body).substr(at, std::size_t{3} << 20));
  }
  auto got = test::get(pending);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(*got == body);
}

TEST_F(FrameReader, AStallEndsAtTheDeadline) {
  auto pending = ctx.spawn(read_frame(near, 64, 5s, clock));
  advance_once_waiting(5s);
  auto got = test::get(pending);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "frame timeout");
}

TEST_F(FrameReader, OneDeadlineCoversPrefixAndBody) {
  auto pending = ctx.spawn(read_frame(near, 64, 5s, clock));
  advance_once_waiting(3s);
  // The prefix and part of the body arrive late; the body may only have
  // what is left of the first five seconds.
  send_raw(prefixed("0123456789").substr(0, 7));
  test::wait_or_throw([&] { return unread_on_near() == 0 && clock.sleeper_count() == 1; }, "the body read");
  clock.advance(2s);
  auto got = test::get(pending);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "frame timeout");
}

TEST_F(FrameReader, ADeadlinePastTheClocksRangeNeverPasses) {
  // The manual clock's monotonic time is well past zero, so adding the
  // largest duration would wrap round into the past.
  clock.advance(1s);
  EXPECT_EQ(deadline_after(clock, core::Clock::Duration::max()), std::nullopt);
  EXPECT_EQ(deadline_after(clock, 5s), clock.mono_now() + 5s);
  send_frame("body");
  auto got = run(read_frame(near, 64, core::Clock::Duration::max(), clock));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, "body");
}

class FrameWriter : public SocketPairTest {};

TEST_F(FrameWriter, WritesTheBigEndianLengthThenTheBody) {
  const std::string body(70'000, 'b');  // a length with three non-zero bytes
  auto written = run(write_frame_until(near, body, deadline_after(clock, 5s), clock));
  ASSERT_TRUE(written.has_value());
  std::string got(4 + body.size(), '\0');
  boost::asio::read(far, boost::asio::buffer(got));
  EXPECT_EQ(got.substr(0, 4), std::string("\x00\x01\x11\x70", 4));
  EXPECT_EQ(got.substr(4), body);
}

TEST_F(FrameWriter, FailuresByKind) {
  // Nobody reads: a frame larger than the socket's buffers stalls.
  const std::string big(8 << 20, 'x');
  auto pending = ctx.spawn(write_frame_until(near, big, deadline_after(clock, 30s), clock));
  advance_once_waiting(30s);
  auto stalled = test::get(pending);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().failure, FrameWriteFailure::deadline);

  BrokerSocket lone{ctx.io()}, gone{ctx.io()};
  boost::asio::local::connect_pair(lone, gone);
  gone.close();
  auto refused = run(write_frame_until(lone, "body", deadline_after(clock, 30s), clock));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().failure, FrameWriteFailure::io);
  EXPECT_FALSE(refused.error().system_text.empty());
}

}  // namespace
}  // namespace ombrel::brokers
