#pragma once

// A store of chats and agents for the voice call tests, over the sessions
// fixture: the platform stand-in's home (a "work" profile whose metadata
// names its voices), "kivo" and "work" in the agent table.

#include <nlohmann/json.hpp>

#include "sessions/session_fixture.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"

namespace ombrel::test {

class VoiceCallsFixture : public SessionsFixture {
 public:
  VoiceCallsFixture() : platform(nlohmann::json{{"profiles", {{"work", {{"soul", "You are **Worker**."}}}}}}) {
    env.set("HOME", platform.home().home.string());
    refresh_layout();
    app().agents["kivo"].id = "kivo";
    app().agents["kivo"].name = "kivo";
    app().agents["work"].id = "work";
    app().agents["work"].name = "  ada lovelace ";
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_sync(io, std::move(task));
  }

  records::Session& add_chat(const std::string& id, const std::string& agent, bool archived = false) {
    auto session = make_session(id, "Chat " + id, 100, agent);
    session.archived = archived;
    return app().sessions[id] = session;
  }

  fake_tovrin::FakeTovrin platform;
  ScopedEnv env;
  boost::asio::io_context io;
};

}  // namespace ombrel::test
