#pragma once

// Shared by the note, rule and activity route tests: a store service whose
// persist requests the test answers, and the routes served from a router on
// a thread of their own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "store/app_store.hpp"
#include "store/persist/persist.hpp"
#include "store/service.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace ombrel::tasks {
namespace {

// Stands in for the persist worker: each request first takes the store's
// read lock, as the worker's snapshot does (a requester still holding the
// write lock would hang it), then is recorded and answered.
class NotesPersistSpy {
 public:
  explicit NotesPersistSpy(store::StoreService& service) {
    // The worker the service starts is never run: the spy serves its queue.
    service.start_persist_worker(idle_.get_executor(), ombrel::core::real_clock());
    handle_ = service.persist_handle();
    serving_ = thread_.spawn(serve(handle_->requests, service.store(), state_));
  }
  ~NotesPersistSpy() {
    handle_->requests->close();
    test::get(serving_);
  }
  NotesPersistSpy(const NotesPersistSpy&) = delete;
  NotesPersistSpy& operator=(const NotesPersistSpy&) = delete;

  std::vector<std::string> reasons() {
    std::lock_guard lock(state_->mutex);
    return state_->reasons;
  }
  void fail_writes() {
    std::lock_guard lock(state_->mutex);
    state_->fail = true;
  }
  // As when the worker has ended: requests find its queue closed.
  void stop() { handle_->requests->close(); }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> reasons;
    bool fail = false;
  };

  static boost::asio::awaitable<void> serve(std::shared_ptr<store::PersistQueue> requests, store::StoreHandle store,
                                            std::shared_ptr<State> state) {
    while (auto request = co_await requests->receive()) {
      { auto held = co_await store->read(); }
      bool fail = false;
      {
        std::lock_guard lock(state->mutex);
        state->reasons.push_back(request->reason);
        fail = state->fail;
      }
      if (!request->reply) continue;
      if (fail) {
        request->reply->send(std::unexpected(core::Error("disk full")));
      } else {
        request->reply->send({});
      }
    }
  }

  boost::asio::io_context idle_;
  std::shared_ptr<store::PersistHandle> handle_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  test::ContextThread thread_;
  std::future<void> serving_;
};

// A store service over a temp folder and a router the test fills.
struct NotesRouteRig {
  test::TempDir dir;
  std::shared_ptr<store::StoreService> service = ombrel::test::make_store_service(
      store::make_store_handle(store::AppStore{}), (dir.path() / "store.json").string());
  NotesPersistSpy persist{*service};
  http::Router router;
  test::ContextThread thread;

  http::Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto request = std::make_shared<http::Request>(method, target);
    if (!body.empty()) {
      request->headers.add("content-type", "application/json");
      request->body = body;
    }
    return test::get(thread.spawn(handle(router, request)));
  }
  // The reply's JSON; a failed test when it does not parse.
  nlohmann::json json_of(const std::string& method, const std::string& target, const std::string& body = "",
                         std::uint16_t status = 200) {
    http::Reply reply = call(method, target, body);
    EXPECT_EQ(reply.status, status) << method << " " << target << ": " << reply.buffered_body();
    return nlohmann::json::parse(reply.buffered_body(), nullptr, false);
  }
  // Runs `f` on the store under its write lock.
  void with_store(std::function<void(store::AppStore&)> f) {
    test::get(thread.spawn([](store::StoreHandle s, std::function<void(store::AppStore&)> fn) -> boost::asio::awaitable<void> {
      auto locked = co_await s->write(store::StoreWriteKey{});
      fn(*locked);
    }(service->store(), std::move(f))));
  }

 private:
  static boost::asio::awaitable<http::Reply> handle(const http::Router& router, std::shared_ptr<http::Request> request) {
    co_return co_await router.handle(*request);
  }
};

}  // namespace
}  // namespace ombrel::tasks
