#pragma once

// The account broker client against the fake owner (tests/fakes/broker) on
// a Unix socket in a private folder, with a manual clock whose wall time is
// the moment the fixture starts, so both ends judge freshness alike and no
// wait passes unless a test moves the clock.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brokers/account/account_client.hpp"
#include "core/text/base64_append.hpp"
#include "core/text/encoding.hpp"
#include "core/async/semaphore.hpp"
#include "private_tree.hpp"
#include "support/async.hpp"
#include "support/child_process.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"

namespace ombrel::brokers::account_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

inline const std::string kAccountKey = "0123456789abcdef0123456789ABCDEF";
inline constexpr std::size_t kPermits = 3;

inline core::Clock::WallTime whole_second_now() {
  return core::Clock::WallTime(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()));
}

// One call's arguments, as the gate would prepare them.
struct Call {
  std::string method = "GET";
  std::string path = "/api/notes";
  std::string capability = "account.notes.read";
  std::string body;
  bool streaming = false;
  std::optional<AccountVoiceUpgrade> voice;
};

class AccountFixture : public ::testing::Test {
 protected:
  AccountFixture() {
    if (tree.usable()) socket_path = tree.dir("run") + "/owner.sock";
    settings = std::shared_ptr<AccountBrokerSettings>(new AccountBrokerSettings{socket_path, TransportKey(kAccountKey), {}, semaphore, ::getuid()});
  }

  void SetUp() override { REQUIRE_PRIVATE_TREE(tree); }

  // Every ending of every case gives its permit back.
  void TearDown() override {
    EXPECT_TRUE(test::wait_until([&] { return semaphore->available() == kPermits; }))
        << "a permit was not given back";
  }

  // Both ends judge the time stamps by the wall clock of the moment.
  void catch_up() { clock.set_wall(whole_second_now()); }

  void start_owner(const Json& script) {
    const std::string script_path = tree.path("script.json");
    std::ofstream(script_path) << script.dump();
    owner = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{test::source_dir() + "/tests/fakes/broker/fake_owner.py", socket_path,
                                 core::base64_encode(kAccountKey), "@" + script_path, log_path()},
        std::map<std::string, std::string>{{"PYTHONDONTWRITEBYTECODE", "1"}, {"LC_ALL", "C.UTF-8"}});
    ASSERT_TRUE(owner->wait_for_stdout("ready", 60s)) << owner->err();
  }

  AccountForwardResult forward(Call call, AccountClientTimings timings = {}) {
    auto permit = semaphore->try_acquire();
    if (!permit) throw std::runtime_error("no permit free");
    AccountForwardRequest request{settings,
                                  "oidc:ana",
                                  "user:ana",
                                  std::move(call.capability),
                                  std::move(call.method),
                                  std::move(call.path),
                                  std::move(call.body),
                                  call.streaming,
                                  std::move(call.voice),
                                  std::move(*permit)};
    return test::get(ctx.spawn(forward_account_request(std::move(request), clock, timings)));
  }

  // Starts a call without waiting for it.
  std::future<AccountForwardResult> forward_later(Call call, AccountClientTimings timings = {}) {
    auto permit = semaphore->try_acquire();
    if (!permit) throw std::runtime_error("no permit free");
    AccountForwardRequest request{settings,       "oidc:ana",          "user:ana",
                                  call.capability, call.method,        call.path,
                                  call.body,       call.streaming,     call.voice,
                                  std::move(*permit)};
    return ctx.spawn(forward_account_request(std::move(request), clock, timings));
  }

  std::vector<Json> owner_log() const {
    std::ifstream in(log_path());
    std::vector<Json> events;
    for (std::string line; std::getline(in, line);) {
      auto event = Json::parse(line, nullptr, false);
      if (!event.is_discarded()) events.push_back(std::move(event));
    }
    return events;
  }

  // The fake owner's verdict on the request, once it has judged it.
  Json owner_verdict() const {
    Json found;
    test::wait_or_throw(
        [&] {
          for (const auto& e : owner_log()) {
            if (e["event"] == "request") {
              found = e;
              return true;
            }
          }
          return false;
        },
        "the fake owner's verdict");
    return found;
  }

  // Every event of a relayed stream until it ends.
  std::vector<std::string> drain(http::StreamBody& body) {
    std::vector<std::string> events;
    while (auto event = test::get(ctx.spawn(body.next()))) events.push_back(std::move(*event));
    return events;
  }

  std::string log_path() const { return tree.path("owner.log"); }

  test::PrivateTree tree;
  std::string socket_path = "/nonexistent/owner.sock";
  std::shared_ptr<core::Semaphore> semaphore = std::make_shared<core::Semaphore>(kPermits);
  std::shared_ptr<AccountBrokerSettings> settings;
  core::ManualClock clock{whole_second_now()};
  std::unique_ptr<test::ChildProcess> owner;
  test::ContextThread ctx;
};

// The start frame and body frames of a buffered answer.
inline Json answer(int status, const std::string& content_type, const std::vector<std::string>& pieces) {
  Json frames = Json::array({{{"type", "start"}, {"status", status}, {"content_type", content_type}}});
  for (const auto& p : pieces) frames.push_back({{"type", "data"}, {"payload", p}});
  frames.push_back({{"type", "end"}});
  return frames;
}

inline const http::Reply* buffered(const AccountForwardResult& r) {
  return r ? std::get_if<http::Reply>(&*r) : nullptr;
}

}  // namespace ombrel::brokers::account_test
