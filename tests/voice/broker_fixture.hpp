#pragma once

// A voice broker on a manual clock with its own environment table, and the
// shortcuts its tests share: callers, call ids, and admitting a call through
// the start protocol.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "api/settings/voice_settings.hpp"
#include "core/time/clock.hpp"
#include "core/crypto/crypto.hpp"
#include "support/async.hpp"
#include "support/fake_voice_call_handle.hpp"
#include "support/voice_call.hpp"
#include "broker_tables.hpp"
#include "voice/broker/broker_state.hpp"
#include "support/service_context.hpp"

namespace ombrel::test {

inline records::AuthSession voice_caller(std::string provider, std::string sub) {
  records::AuthSession caller;
  caller.provider = std::move(provider);
  caller.sub = std::move(sub);
  caller.expires_at = core::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::hours(1));
  return caller;
}

struct BrokerFixture {
  boost::asio::io_context io;
  core::ManualClock clock;
  std::shared_ptr<std::map<std::string, std::string>> env = std::make_shared<std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"OM_GPT_LIVE_VOICE_ENABLED", "true"},
                                         {"OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES", "1"}});
  // What rebuild() hands the next state.
  voice::VoiceBrokerParts parts;
  std::shared_ptr<voice::VoiceBrokerState> state;
  records::AuthSession phone = voice_caller("mobile-pairing", "mobile:aa");
  records::AuthSession other_phone = voice_caller("mobile-pairing", "mobile:bb");

  explicit BrokerFixture(std::shared_ptr<const auth::AuthState> auth = nullptr) { rebuild(std::move(auth)); }

  core::EnvLookup lookup() const {
    return [env = env](const char* name) -> std::optional<std::string> {
      auto found = env->find(name);
      if (found == env->end()) return std::nullopt;
      return found->second;
    };
  }

  // A fresh state reading the environment as it is now, as start-up reads
  // it once.
  void rebuild(std::shared_ptr<const auth::AuthState> auth = nullptr) {
    state = std::make_shared<voice::VoiceBrokerState>(
        voice::VoiceBrokerSettings{api::read_voice_settings(lookup()), voice::VoiceBrokerTimings{}, std::move(auth)},
        ombrel::test::service_context_on(clock), parts);
  }

  // The start protocol for `caller`: the status of a refusal, or the call's
  // id with its handle and session registered.
  struct Admitted {
    std::uint16_t status = 0;
    std::string id;
    std::shared_ptr<FakeVoiceCallHandle> handle;
    std::shared_ptr<voice::VoiceSession> session;
  };
  Admitted admit(const records::AuthSession& caller, bool takeover = false, auth::SignInHold hold = {}) {
    Admitted out;
    auto reserved = run_sync(io, voice::reserve_voice_call(state, caller, std::move(hold), takeover));
    if (!reserved) {
      out.status = reserved.error();
      return out;
    }
    out.id = core::uuid_v4();
    out.handle = std::make_shared<FakeVoiceCallHandle>();
    auto init = voice_call_init(caller.sub);
    init.id = out.id;
    init.owner = caller;
    out.session = std::make_shared<voice::VoiceSession>(std::move(init), core::real_clock());
    run_sync(io, voice::register_voice_call(state, std::move(*reserved), out.id, out.session, out.handle));
    return out;
  }

  void sweep() { run_sync(io, voice::sweep_voice_calls(*state)); }
  std::size_t call_count() const { return test::call_table(*state)->size(); }
};

}  // namespace ombrel::test
