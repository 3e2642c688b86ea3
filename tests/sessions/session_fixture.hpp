#pragma once

// A store of sessions for the Sessions API tests: a context whose commits
// count their saves and can be made to fail them, a manual clock, a fresh
// sessions service whose background work runs on a thread of its own, and
// record builders.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/time/clock.hpp"
#include "records/work/chat.hpp"
#include "sessions/service.hpp"
#include "sessions/listing/session_listing.hpp"
#include "sessions/session_records.hpp"
#include "store/app_store.hpp"
#include "support/async.hpp"
#include "support/layout.hpp"
#include "support/store_committer.hpp"
#include "support/service_context.hpp"
#include "store/store_writes.hpp"

namespace ombrel::test {

inline core::DateTime at_seconds(std::int64_t s) {
  return core::DateTime::from_time_point(std::chrono::sys_seconds(std::chrono::seconds(s)));
}

inline records::Session make_session(std::string id, std::string name, std::int64_t updated, std::string agent = "kivo") {
  records::Session s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.agent_id = std::move(agent);
  s.created_at = at_seconds(updated);
  s.updated_at = at_seconds(updated);
  s.source = "ombrel";
  return s;
}

inline records::Message make_message(std::string id, std::string session_id, records::MessageRole role,
                                     std::string content, std::int64_t created) {
  records::Message m;
  m.id = std::move(id);
  m.session_id = std::move(session_id);
  m.role = role;
  m.content = std::move(content);
  m.created_at = at_seconds(created);
  return m;
}

struct SessionsFixture {
  SessionsFixture() {
    ctx.store = store::make_store_handle(store::default_app_store());
    ctx.clock = clock.get();
    ctx.committer = handle_committer(ctx.store, [saves = saves, fail = fail]() -> core::Result<void> {
      ++*saves;
      if (*fail) return core::fail("disk full while saving store.json");
      return {};
    });
    use_service();
  }
  ~SessionsFixture() { ctx.service->stop(); }

  // A fresh service over the context's store, committer and clock, with the
  // discovery running `workers` and the platform's layout as the environment
  // says now; the one before is stopped.
  void use_service(sessions::DiscoveryWorkers workers = {}) {
    if (ctx.service) ctx.service->stop();
    workers_ = workers;
    use_sessions_service(ctx, std::make_shared<sessions::SessionsService>(
                                   ctx.store, ctx.committer, sessions_config_from_environment(), ombrel::test::service_context_on(*ctx.clock),
                                   std::move(workers)));
    ctx.service->start(background.executor());
  }
  // use_service with the workers it had, after the test changed where the
  // platform's home is.
  void refresh_layout() { use_service(workers_); }
  sessions::SessionsService& service() { return *ctx.service; }

  // The store while no coroutine holds it.
  store::AppStore& app() {
    auto ref = ctx.store->try_write(store::StoreWriteKey{});
    if (!ref) throw std::logic_error("store is locked");
    return **ref;
  }

  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<std::atomic<int>> saves = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
  // Where the service's background work runs.
  ContextThread background;
  sessions::SessionsContext ctx;

 private:
  sessions::DiscoveryWorkers workers_;
};

}  // namespace ombrel::test
