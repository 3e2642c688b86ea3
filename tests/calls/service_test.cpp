// The voice service and the calls room's service as start-up builds them:
// which routes each registers on which router, and the voice service's stop.

#include "calls/service.hpp"
#include "voice/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sessions/service.hpp"
#include "store/service.hpp"
#include "support/chat_service.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/temp_dir.hpp"
#include "support/store_service.hpp"

namespace ombrel::voice {
namespace {

using Routes = std::vector<std::pair<std::string, std::string>>;

struct VoiceServiceFixture {
  test::TempDir dir;
  test::TestServiceContext context;
  boost::asio::io_context io;
  store::StoreServicePtr store = ombrel::test::make_store_service(
      store::make_store_handle(store::default_app_store()), (dir.path() / "store.json").string());
  std::shared_ptr<VoiceService> service;

  VoiceServiceFixture() {
    VoiceServiceSettings settings;
    settings.layout = test::shared_layout_from_environment();
    service = std::make_shared<VoiceService>(context, std::move(settings),
                                             VoiceCollaborators{store->store(), nullptr, [this] { return io.get_executor(); }});
  }

  struct Registered {
    Routes main, open, owner_set;
  };
  template <class Service>
  static Registered registered(Service& service) {
    http::Router main, open, owner_set;
    http::RouteSets sets{main, open, owner_set};
    service.register_routes(sets);
    return {main.routes(), open.routes(), owner_set.routes()};
  }
};

bool has(const Routes& routes, std::string_view method, std::string_view pattern) {
  return std::find(routes.begin(), routes.end(), std::pair<std::string, std::string>(method, pattern)) != routes.end();
}

TEST(VoiceService, RegistersEachRouteOnItsRouterAndTheCallsRoomTheRest) {
  VoiceServiceFixture f;
  // Alone: speech and the broker's own routes.
  auto alone = f.registered(*f.service);
  EXPECT_TRUE(has(alone.main, "POST", "/api/voice/tts"));
  EXPECT_TRUE(has(alone.main, "POST", "/api/collection/voice/sessions"));
  EXPECT_FALSE(has(alone.main, "POST", "/api/collection/voice/sessions/:id/context"));
  EXPECT_FALSE(has(alone.main, "POST", "/api/collection/voice/direct"));
  EXPECT_TRUE(alone.open.empty());
  EXPECT_TRUE(alone.owner_set.empty());
  EXPECT_FALSE(f.service->broker()->gpt_live().deps.open_session) << "no chat: no scoped ChatGPT start";

  // The calls room, over the chat side: the context route, the direct calls
  // and the tool bridge's action, which is served without a session.
  auto sessions = std::make_shared<sessions::SessionsService>(f.store, test::sessions_config_from_environment(),
                                                               ombrel::test::service_context_on(core::real_clock()));
  auto calls = std::make_shared<calls::CallsService>(f.service, test::make_chat_service(f.store), sessions);
  auto full = f.registered(*calls);
  EXPECT_FALSE(has(full.main, "POST", "/api/voice/tts"));
  EXPECT_TRUE(has(full.main, "POST", "/api/collection/voice/sessions/:id/context"));
  EXPECT_TRUE(has(full.main, "POST", "/api/collection/voice/direct"));
  EXPECT_FALSE(has(full.main, "POST", "/api/voice/service-action"));
  EXPECT_EQ(full.open, (Routes{{"POST", "/api/voice/service-action"}}));
  EXPECT_TRUE(full.owner_set.empty()) << "the owner broker's set copies the main routes it marks";
  EXPECT_TRUE(f.service->broker()->gpt_live().deps.open_session);
  calls.reset();
  EXPECT_FALSE(f.service->broker()->gpt_live().deps.open_session) << "the room's start goes with it";
}

TEST(VoiceService, StopEndsTheRelays) {
  VoiceServiceFixture f;
  EXPECT_FALSE(f.service->broker()->relays()->stopping());
  f.service->stop();
  EXPECT_TRUE(f.service->broker()->relays()->stopping());
}

}  // namespace
}  // namespace ombrel::voice
