#pragma once

// The broker's tables as a test reads them between requests: taken without
// waiting, so a table still held by a running request fails the test rather
// than blocking it.

#include <stdexcept>
#include <utility>

#include "voice/broker/broker_state.hpp"

namespace ombrel::test {

inline voice::LockedVoiceCalls call_table(voice::VoiceBrokerState& broker) {
  std::optional<voice::LockedVoiceCalls> locked = broker.try_lock_calls();
  if (!locked) throw std::runtime_error("the broker's call table is held");
  return std::move(*locked);
}

inline voice::LockedVoiceSessions session_table(voice::VoiceBrokerState& broker) {
  std::optional<voice::LockedVoiceSessions> locked = broker.try_lock_sessions();
  if (!locked) throw std::runtime_error("the broker's session table is held");
  return std::move(*locked);
}

}  // namespace ombrel::test
