// The outgoing HTTP client against a server of this process.

#include "http/client.hpp"

#include "http/reply.hpp"
#include "http/router.hpp"
#include "server_fixture.hpp"

#include <atomic>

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

}  // namespace
}  // namespace ombrel::http
