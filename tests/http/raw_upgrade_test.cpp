#include "http/websocket/raw_upgrade.hpp"

#include "http/reply.hpp"
#include "http/request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace ombrel::http {
namespace {

struct RawUpgradeCase {
  const char* name;
  bool upgrade_requested;
  std::optional<std::string> key;
  std::optional<std::string> version;
  std::string subprotocol;
  std::uint16_t status;
};

TEST(RawWebSocketUpgrade, AnswersAValidUpgradeWith101ElseA400ThatDropsTheSession) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::vector<RawUpgradeCase> cases = {
      {"valid, with a subprotocol", true, key, "13", "om-voice.abc", 101},
      {"valid, no subprotocol", true, key, "13", "", 101},
      {"not an upgrade request", false, key, "13", "p", 400},
      {"no key", true, std::nullopt, "13", "p", 400},
      {"key of 15 bytes", true, "dGhlIHNhbXBsZSBub25j", "13", "p", 400},
      {"key not Base64", true, "not base64 at all!!!!!!!", "13", "p", 400},
      {"version 12", true, key, "12", "p", 400},
      {"no version", true, key, std::nullopt, "p", 400},
      {"subprotocol with a line break", true, key, "13", "a\r\nset-cookie: x", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request("GET", "/ws");
    request.websocket_upgrade_requested = c.upgrade_requested;
    if (c.key) request.headers.add("sec-websocket-key", *c.key);
    if (c.version) request.headers.add("sec-websocket-version", *c.version);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    Reply reply = raw_websocket_upgrade(request, c.subprotocol,
                                        [held = std::move(held)](RawUpgradedConnection&) -> boost::asio::awaitable<void> {
                                          co_return;
                                        });
    EXPECT_EQ(reply.status, c.status);
    EXPECT_FALSE(reply.headers.get("cache-control"));
    if (c.status != 101) {
      EXPECT_TRUE(watch.expired()) << "a refused upgrade kept its session";
      continue;
    }
    ASSERT_NE(reply.upgrade_body(), nullptr);
    EXPECT_TRUE(reply.upgrade_body()->raw);
    EXPECT_FALSE(reply.upgrade_body()->session);
    EXPECT_EQ(reply.headers.get("upgrade"), "websocket");
    EXPECT_EQ(reply.headers.get("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    if (c.subprotocol.empty()) {
      EXPECT_FALSE(reply.headers.get("sec-websocket-protocol"));
    } else {
      EXPECT_EQ(reply.headers.get("sec-websocket-protocol"), c.subprotocol);
    }
  }
}

}  // namespace
}  // namespace ombrel::http
