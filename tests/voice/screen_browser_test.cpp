// A real browser shares its screen with a call: headless Chromium draws on
// canvases and posts their toDataURL("image/jpeg") frames to the screen route
// of a server on loopback, then reads the call's "screen_state" events back
// through the events route.

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "broker_fixture.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "voice/lifecycle_routes.hpp"
#include "voice/wire/voice_frames.hpp"

namespace ombrel::voice {
namespace {

TEST(ScreenFramesBrowser, CanvasFramesAndAPhotoReachTheCall) {
  const std::string chromium = test::find_program("chromium");
  const std::string node = test::find_program("node");
  if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps";

  test::BrokerFixture broker;
  auto call = broker.admit(broker.phone);
  ASSERT_EQ(call.status, 0);

  http::Router router;
  register_voice_broker_routes(router, broker.state);
  // The page the browser posts from, on the same origin.
  router.get("/screen-check", [](http::Request&) -> boost::asio::awaitable<http::Reply> {
    http::Reply page = http::text_reply(200, "<!doctype html><title>screen check</title>");
    page.headers.set("content-type", "text/html; charset=utf-8");
    co_return page;
  });
  // Every request comes from the call's owner, as sign-in would make it.
  router.route_layer([phone = broker.phone](http::Request& request, http::Next next) -> boost::asio::awaitable<http::Reply> {
    request.insert_extension(phone);
    co_return co_await next(request);
  });
  core::Runtime runtime(2);
  http::Server server(runtime, ombrel::core::real_clock(), std::move(router));
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  runtime.start();

  test::TempDir home;
  test::ChildProcess driver(node,
                            {test::source_dir() + "/tests/voice/browser_screen_frames.js",
                             "http://127.0.0.1:" + std::to_string(server.port()), call.id, chromium},
                            {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"HOME", home.str()}});
  auto status = driver.wait(std::chrono::seconds(120));
  server.shutdown();
  server.wait();
  runtime.stop();
  runtime.join();
  ASSERT_TRUE(status && status->code == 0) << driver.err();

  const nlohmann::json seen = nlohmann::json::parse(driver.out());
  EXPECT_EQ(seen["statuses"], nlohmann::json({204, 204, 204, 400, 204})) << seen.dump();
  nlohmann::json states = nlohmann::json::array();
  for (const auto& event : seen["events"]) {
    if (event["type"] == "screen_state") states.push_back(event);
  }
  EXPECT_EQ(states.dump(), R"([{"active":true,"type":"screen_state"},{"active":false,"type":"screen_state"}])");

  std::lock_guard lock(call.session->frame_lock);
  const VoiceFrames& frames = call.session->frames;
  EXPECT_FALSE(frames.live_frame);
  ASSERT_TRUE(frames.photo_frame);
  EXPECT_EQ(frames.photo_frame->width, 300u);
  EXPECT_EQ(frames.photo_frame->height, 400u);
  EXPECT_EQ(frames.photo_frame->source, "photo");
  EXPECT_TRUE(frames.photo_frame->data_url.starts_with(kJpegDataUrlPrefix));
  EXPECT_EQ(frames.frame_sequence, 4u);
}

}  // namespace
}  // namespace ombrel::voice
