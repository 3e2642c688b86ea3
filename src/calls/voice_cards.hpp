#pragma once

// Screen cards that follow a heard result: after a chat run's answer, or
// behind the card reference of a quick answer, the profile's quick worker is
// asked for a card, which is pushed to the call as one "card" event. The
// tasks write nothing to the store or the log, hold only a reference to the
// call, and push nothing once the call is no longer live.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "calls/calls_room.hpp"
#include "calls/voice_quick_answer.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::calls {

inline constexpr std::size_t kCardQuestionBytes = 2000;
inline constexpr std::size_t kCardAnswerBytes = 6000;
// A run's answer shorter than this (trimmed) gets no card.
inline constexpr std::size_t kCardAnswerMinBytes = 24;

// Whether a finished run's answer is worth a card: the run succeeded and
// the answer, trimmed, is at least 24 bytes.
bool answer_card_wanted(bool run_ok, std::string_view answer);

// Asks for a card illustrating `answer` to `question` and pushes it with
// `handoff_id`.
boost::asio::awaitable<void> request_answer_card(CallsRoom room, std::string question, std::string answer,
                                                 std::string handoff_id, std::shared_ptr<voice::VoiceSession> session);

// Asks for the card behind a quick answer's `card_ref` and pushes it with
// `handoff_id`.
boost::asio::awaitable<void> request_card_by_ref(CallsRoom room, std::string card_ref, std::string handoff_id,
                                                 std::shared_ptr<voice::VoiceSession> session);

// The two tasks started detached on `executor`, nobody waiting for them.
void start_answer_card(const boost::asio::any_io_executor& executor, CallsRoom room, std::string question,
                       std::string answer, std::string handoff_id, std::shared_ptr<voice::VoiceSession> session);
void start_card_by_ref(const boost::asio::any_io_executor& executor, CallsRoom room, std::string card_ref,
                       std::string handoff_id, std::shared_ptr<voice::VoiceSession> session);

}  // namespace ombrel::calls
