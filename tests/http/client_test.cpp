// The outgoing HTTP client against a server of this process.

#include "http/client.hpp"

#include <atomic>

#include "http/reply.hpp"
#include "http/router.hpp"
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

}  // namespace
}  // namespace ombrel::http
