// The outgoing HTTP client against a server of this process.

#include "http/client/client.hpp"

#include <atomic>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/reply.hpp"
#include "http/routing/router.hpp"
#include "server_fixture.hpp"
#include "support/async.hpp"

namespace ombrel::http {
namespace {

class HttpClientFetch : public test::ServerFixture {
 protected:
  void SetUp() override {
    Router router;
    router.get("/typed", [this](Request&) -> boost::asio::awaitable<Reply> {
      ++served_;
      Reply reply(200, "audio/wav; rate=8000", "RIFF");
      reply.headers.add("x-extra", "  padded value  ");
      reply.headers.add("x-extra", "second");
      co_return reply;
    });
    // The client's port: which connection carried the request.
    router.get("/port", [](Request& request) -> boost::asio::awaitable<Reply> {
      co_return Reply(200, "text/plain", std::to_string(request.remote_port));
    });
    router.post("/port", [](Request& request) -> boost::asio::awaitable<Reply> {
      co_return Reply(200, "text/plain", std::to_string(request.remote_port));
    });
    serve(std::move(router));
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  std::atomic<int> served_{0};
};

TEST_F(HttpClientFetch, ResponseCarriesItsHeaders) {
  for (bool head_only : {false, true}) {
    ClientOptions options;
    options.stop_after_head = head_only;
    auto r = fetch_blocking({"GET", url("/typed"), {}, ""}, options);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.get("Content-Type"), "audio/wav; rate=8000");
    auto extra = r->headers.get_all("x-extra");
    ASSERT_EQ(extra.size(), 2u);
    EXPECT_EQ(extra[0], "padded value");
    EXPECT_EQ(extra[1], "second");
    EXPECT_EQ(r->body, head_only ? "" : "RIFF");
  }
}

TEST_F(HttpClientFetch, ZeroLimitFailsWithoutContactingThePeer) {
  ClientOptions options;
  options.total_timeout = std::chrono::milliseconds(0);
  auto r = fetch_blocking({"GET", url("/typed"), {}, ""}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, core::ErrorCode::timeout);
  EXPECT_EQ(served_.load(), 0);
}

boost::asio::awaitable<void> fetch_into(std::string url, std::string* body, int* finished, int total, bool* all) {
  auto r = co_await fetch_detailed({"GET", std::move(url), {}, ""}, {});
  *body = r ? r->body : "failed: " + r.error().error.message;
  if (++*finished == total) *all = true;
}

TEST_F(HttpClientFetch, LoopFetchesRunTogetherOnOneContext) {
  boost::asio::io_context io;
  constexpr int kFetches = 40;
  std::vector<std::string> bodies(kFetches);
  int finished = 0;
  bool all = false;
  for (auto& body : bodies)
    test::detail::spawn_detached(io, fetch_into(url("/typed"), &body, &finished, kFetches, &all));
  test::detail::drive(io, all);
  for (const auto& body : bodies) EXPECT_EQ(body, "RIFF");
  EXPECT_EQ(served_.load(), kFetches);
}

TEST_F(HttpClientFetch, LoopFetchesReuseConnectionsForGetsOnly) {
  boost::asio::io_context io;
  auto port_of = [&](std::string method, ClientOptions options = {}) {
    auto r = test::run_sync(io, fetch_detailed({std::move(method), url("/port"), {}, ""}, std::move(options)));
    EXPECT_TRUE(r) << r.error().error.message;
    return r ? r->body : std::string();
  };
  const std::string first = port_of("GET");
  EXPECT_EQ(port_of("GET"), first);
  EXPECT_EQ(port_of("GET"), first);
  // Not repeatable: a connection of its own.
  EXPECT_NE(port_of("POST"), first);
  EXPECT_NE(port_of("POST"), first);
  EXPECT_EQ(port_of("GET"), first);
  // A GET that asks for a connection of its own does not take the kept one.
  ClientOptions fresh;
  fresh.fresh_connection = true;
  EXPECT_NE(port_of("GET", fresh), first);
  EXPECT_NE(port_of("GET", fresh), first);
  EXPECT_EQ(port_of("GET"), first);

  // A transfer ended after its head closes its connection: the next request
  // gets its own reply whole, nothing left over from the one before.
  ClientOptions head_only;
  head_only.stop_after_head = true;
  auto head = test::run_sync(io, fetch_detailed({"GET", url("/typed"), {}, ""}, head_only));
  ASSERT_TRUE(head) << head.error().error.message;
  EXPECT_EQ(head->body, "");
  auto whole = test::run_sync(io, fetch_detailed({"GET", url("/typed"), {}, ""}, {}));
  ASSERT_TRUE(whole) << whole.error().error.message;
  EXPECT_EQ(whole->body, "RIFF");
  EXPECT_EQ(whole->headers.get_all("x-extra").size(), 2u);

  // Another context keeps connections of its own.
  boost::asio::io_context other;
  auto elsewhere = test::run_sync(other, fetch_detailed({"GET", url("/port"), {}, ""}, {}));
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(elsewhere->body, first);
}

// A header line with a control byte is refused by every form before the
// peer is contacted, and the failure never quotes the value.
TEST_F(HttpClientFetch, HeaderControlBytesAreRefusedUnsent) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Authorization", "Bearer a\nX-Injected: 1"}, {"Authorization", "Bearer a\r"},
      {"Authorization", std::string("a\0b", 3)},   {"Authorization", "a\x01"},
      {"Authorization", "a\x7f"},                  {"Authorization", "a\x1f"},
      {"X-Bad\nName", "v"},
  };
  for (const auto& header : refused) {
    SCOPED_TRACE(header.first);
    const ClientRequest request{"GET", url("/typed"), {header}, ""};
    auto blocking = fetch_blocking(request, {});
    ASSERT_FALSE(blocking);
    EXPECT_EQ(blocking.error().code, core::ErrorCode::invalid_input);
    EXPECT_EQ(blocking.error().message.find("Bearer"), std::string::npos) << blocking.error().message;
    auto detailed = test::run_sync(fetch_detailed(request, {}));
    ASSERT_FALSE(detailed);
    EXPECT_EQ(detailed.error().error.code, core::ErrorCode::invalid_input);
    EXPECT_FALSE(detailed.error().connection);
    auto pooled = test::run_sync(fetch(request, {}));
    ASSERT_FALSE(pooled);
    EXPECT_EQ(pooled.error().code, core::ErrorCode::invalid_input);
  }
  EXPECT_EQ(served_.load(), 0);
  // A tab inside a value is legal.
  auto tab = fetch_blocking({"GET", url("/typed"), {{"X-Tab", "a\tb"}}, ""}, {});
  ASSERT_TRUE(tab) << tab.error().message;
  EXPECT_EQ(served_.load(), 1);
}

// A timeout, a connection that could not be set up and an answer are told
// apart.
TEST(HttpClientFailures, ConnectionFailureIsToldFromATimeout) {
  // A listener that never accepts: the kernel completes the connection, no
  // answer ever comes.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  // A port nobody listens on.
  const int gone = ::socket(AF_INET, SOCK_STREAM, 0);
  addr.sin_port = 0;
  ::bind(gone, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(gone, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(gone);
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  ClientOptions options;
  options.total_timeout = std::chrono::milliseconds(300);
  auto timed_out = test::run_sync(fetch_detailed({"GET", silent_url, {}, ""}, options));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().error.code, core::ErrorCode::timeout);
  EXPECT_FALSE(timed_out.error().connection);

  auto refused = fetch_detailed_blocking({"GET", closed_url, {}, ""}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().connection);
  EXPECT_NE(refused.error().error.code, core::ErrorCode::timeout);
  ::close(silent);
}

}  // namespace
}  // namespace ombrel::http
