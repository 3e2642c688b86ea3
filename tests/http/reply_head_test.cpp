// The reply head byte for byte as it leaves the server: status line, the
// reply's own lines in their order (framing lines dropped, line breaks and
// NULs turned into blanks), the date unless the reply set one, the framing
// and the connection line.

#include "server_fixture.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrel::http {
namespace {

namespace asio = boost::asio;
using Server = test::ServerFixture;

// Everything the server sends for `request` until it closes the connection.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "(no connection)";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string received;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return received;
}

// The date the server adds is the one line whose value changes.
std::string without_date_value(const std::string& bytes) {
  static const std::regex date("\r\ndate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(bytes, date, "\r\ndate: *\r\n");
}

Router head_app() {
  Router r;
  r.get("/mixed", [](Request&) -> asio::awaitable<Reply> {
    Reply reply(201);
    reply.headers.set("Content-Type", "application/json");
    reply.headers.add("set-cookie", "a=1");
    reply.headers.set("content-length", "999");
    reply.headers.add("Connection", "keep-alive");
    reply.headers.add("set-cookie", "b=2");
    reply.headers.add("Transfer-Encoding", "gzip");
    reply.headers.add("keep-alive", "timeout=5");
    reply.headers.set("x-empty", "");
    reply.body = std::string("{}");
    co_return reply;
  });
  r.get("/dated", [](Request&) -> asio::awaitable<Reply> {
    Reply reply(204);
    reply.headers.set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    co_return reply;
  });
  r.get("/broken", [](Request&) -> asio::awaitable<Reply> {
    Reply reply(299);
    reply.headers.set("x-fine", "plain");
    reply.headers.set("x-bad\r\nname", std::string("one\rtwo\nthree\0four", 18));
    reply.body = std::string("body");
    co_return reply;
  });
  return r;
}

TEST_F(Server, ReplyHeadsGoOutByteForByte) {
  serve(head_app());
  struct Case {
    const char* what;
    std::string request;
    std::string expected;
  };
  const Case cases[] = {
      {"the reply's lines in order, framing lines of its own dropped",
       "GET /mixed HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n",
       "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nset-cookie: a=1\r\nset-cookie: b=2\r\n"
       "x-empty: \r\ndate: *\r\ncontent-length: 2\r\nconnection: close\r\n\r\n{}"},
      {"a date of its own and no body",
       "GET /dated HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nconnection: close\r\n\r\n"},
      {"line breaks and NULs as blanks, an unknown status",
       "GET /broken HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n",
       "HTTP/1.1 299 Unknown\r\nx-fine: plain\r\nx-bad  name: one two three four\r\ndate: *\r\n"
       "content-length: 4\r\nconnection: close\r\n\r\nbody"},
      {"HTTP/1.0 kept alive, then closed",
       "GET /dated HTTP/1.0\r\nconnection: keep-alive\r\n\r\nGET /dated HTTP/1.0\r\n\r\n",
       "HTTP/1.0 204 No Content\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nconnection: keep-alive\r\n\r\n"
       "HTTP/1.0 204 No Content\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nconnection: close\r\n\r\n"},
      {"HEAD: the length of the body it would have had",
       "HEAD /broken HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n",
       "HTTP/1.1 299 Unknown\r\nx-fine: plain\r\nx-bad  name: one two three four\r\ndate: *\r\n"
       "content-length: 4\r\nconnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(without_date_value(exchange(server_->port(), c.request)), c.expected);
  }
}

// Looked for once, as lines are set: a line break or NUL at any place of a
// name or value of any length is noticed, and nothing else is.
TEST(Headers, NoticeLineBreaksAndNulsWhereverTheyAre) {
  const std::string clean = "abcdefghijklmnopqrstuvw\x0b\x0c\x0e\x8d\x8a\x80\xff\x01 z";
  for (std::size_t length = 0; length <= clean.size(); ++length) {
    Headers plain;
    plain.set(clean.substr(0, length), clean.substr(0, length));
    plain.add("x", clean.substr(0, length));
    EXPECT_FALSE(plain.may_hold_line_breaks()) << length;
    for (std::size_t at = 0; at < length; ++at) {
      for (char c : {'\r', '\n', '\0'}) {
        std::string text = clean.substr(0, length);
        text[at] = c;
        Headers in_value, in_name, added;
        in_value.set("x", text);
        in_name.set(text, "x");
        added.add("x", text);
        EXPECT_TRUE(in_value.may_hold_line_breaks() && in_name.may_hold_line_breaks() && added.may_hold_line_breaks())
            << "length " << length << " at " << at << " byte " << int(c);
      }
    }
  }
}

}  // namespace
}  // namespace ombrel::http
