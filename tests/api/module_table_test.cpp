// The start-up table: modules start in order, each phase of the stop runs
// in reverse order, a refused start stops what had started, and routes go
// on in table order.

#include "api/module_table.hpp"

#include "http/reply.hpp"
#include "http/routing/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace ombrel::api {
namespace {

using Log = std::vector<std::string>;

boost::asio::awaitable<http::Reply> no_content(http::Request&) { co_return http::Reply{}; }

Module logged(const std::string& name, Log& log, bool refuse_start = false) {
  Module m;
  m.name = name;
  m.register_routes = [name](http::RouteSets& routes) { routes.main.get("/api/" + name, &no_content); };
  m.start = [name, &log, refuse_start]() -> core::Result<void> {
    log.push_back("start " + name);
    if (refuse_start) return core::fail(name + " refused");
    return {};
  };
  m.serving = [name, &log] { log.push_back("serving " + name); };
  m.closing = [name, &log] { log.push_back("closing " + name); };
  m.stop = [name, &log] { log.push_back("stop " + name); };
  m.drain = [name, &log](core::Clock::MonoTime) { log.push_back("drain " + name); };
  m.finish = [name, &log] { log.push_back("finish " + name); };
  return m;
}

TEST(ModuleTable, StartsInOrderAndStopsEachPhaseInReverse) {
  Log log;
  ModuleTable table;
  for (const char* name : {"store", "auth", "chat"}) table.add(logged(name, log));
  ASSERT_TRUE(table.start());
  table.serving();
  table.closing();
  table.stop();
  table.drain(core::Clock::MonoTime{});
  table.finish();
  EXPECT_EQ(log, (Log{"start store", "start auth", "start chat", "serving store", "serving auth", "serving chat",
                      "closing chat", "closing auth", "closing store", "stop chat", "stop auth", "stop store",
                      "drain chat", "drain auth", "drain store", "finish chat", "finish auth", "finish store"}));
}

TEST(ModuleTable, ARefusedStartStopsWhatHadStartedAndKeepsItsText) {
  Log log;
  ModuleTable table;
  table.add(logged("store", log));
  table.add(logged("auth", log));
  table.add(logged("audit", log, /*refuse_start=*/true));
  table.add(logged("chat", log));
  auto started = table.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "audit refused");
  EXPECT_EQ(log, (Log{"start store", "start auth", "start audit", "stop auth", "stop store", "finish auth",
                      "finish store"}));
}

TEST(ModuleTable, RoutesGoOnInTableOrderAndNamesAreUnique) {
  Log log;
  ModuleTable table;
  table.add(logged("b", log));
  table.add(logged("a", log));
  EXPECT_THROW(table.add(logged("a", log)), std::logic_error);
  http::Router main, open, owner;
  http::RouteSets routes{main, open, owner};
  table.register_routes(routes);
  const auto listed = main.routes();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].second, "/api/b");
  EXPECT_EQ(listed[1].second, "/api/a");
  EXPECT_TRUE(open.routes().empty());
}

struct FakeService {
  Log* log;
  void register_routes(http::RouteSets& routes) { routes.open.get("/open", &no_content); }
  core::Result<void> start() {
    log->push_back("start");
    return {};
  }
  void stop() { log->push_back("stop"); }
};

struct RoutesOnlyService {
  void register_routes(http::RouteSets& routes) { routes.owner_set.get("/owner", &no_content); }
};

TEST(ModuleTable, AServiceModuleUsesTheMethodsItsServiceHas) {
  Log log;
  ModuleTable table;
  table.add(service_module("fake", std::make_shared<FakeService>(FakeService{&log})));
  table.add(service_module("routes-only", std::make_shared<RoutesOnlyService>()));
  http::Router main, open, owner;
  http::RouteSets routes{main, open, owner};
  table.register_routes(routes);
  ASSERT_TRUE(table.start());
  table.stop();
  EXPECT_EQ(log, (Log{"start", "stop"}));
  EXPECT_EQ(open.routes().size(), 1u);
  EXPECT_EQ(owner.routes().size(), 1u);
}

}  // namespace
}  // namespace ombrel::api
