#pragma once

// chat/send: a send from its body to an admitted run (payload, checks, slash commands, replies, steering).
// Run admission, the last step of a chat send before its event stream
// opens: a repeat of a send already stored is recognised, otherwise the user
// message and a queued run are stored with the run's first events, and the
// store is on disk before the caller answers.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "chat/send/send_context.hpp"
#include "chat/send/slash_preflight.hpp"
#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "runs/events/run_events.hpp"
#include "store/service.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

class ChatState;
class TurnPlace;

struct AdmittedSend {
  records::ChatRun run;
  records::Message user_message;
  // The turn's prompt: recent chat messages in front of the user's text.
  std::string prompt;
  // The agent platform session the run continues, when it still exists.
  std::optional<std::string> resume_native_session_id;
  std::string profile_home;
  std::optional<std::string> agent_name;
  // The run's place in its chat's line, taken while the send lock was held,
  // so the chat's runs go in admission order.
  std::shared_ptr<TurnPlace> turn;
};

struct DuplicateSend {
  records::Message user_message;
  std::optional<records::Message> reply;
  std::optional<std::string> run_id;
};

using ChatAdmission = std::variant<core::Error, DuplicateSend, AdmittedSend>;

// Whether the agent platform still holds a session (profile home, session
// id). It reads the platform's files, so it is called on the blocking pool
// and never under the store lock. Empty: `native_session_exists`.
using NativeSessionCheck = std::function<bool(const std::string& profile_home, const std::string& native_session_id)>;

struct AdmissionOptions {
  // What the voice subsystem hands a send of its own (the user message it
  // stored already, its launch settings); empty otherwise.
  SendContext context;
  NativeSessionCheck native_session_exists;
  // None: the chat service's clock.
  const core::Clock* clock = nullptr;
};

// Creates the queued run of a user message and stores its "run_state" and
// "queued" events, published on `live`. Call under the store's write lock.
records::ChatRun queue_chat_run(store::AppStore& store, runs::RunEventBroadcast& live, const std::string& session_id,
                                const std::string& user_message_id, const std::string& agent_id,
                                const std::optional<std::string>& native_session_id, core::DateTime now);

// {attachment_count, content_types, filenames, total_estimated_bytes}.
json::Value attachment_summary_json(const std::optional<std::vector<records::ChatImageAttachment>>& attachments);

// The receipt line of a send's attachments, and the mismatch line when the
// text talks of attachments it does not carry.
void log_attachment_receipt(const core::DiagOutput& diag, std::string_view stage,
                            std::optional<std::string_view> run_id, const ChatSendRequest& request);

// The content a send stores: inline image data stripped when the request
// carries attachments.
std::string prepared_send_content(const ChatSendRequest& request);

// Admits the send into the chat service's store, one send of a chat session
// at a time (the service's send lock).
boost::asio::awaitable<ChatAdmission> admit_chat_send(ChatState& chat, const ChatSendRequest& request,
                                                      AdmissionOptions options = {});

}  // namespace ombrel::chat
