#pragma once

// Helpers of chat send admission that need only the store: the per-session
// send lock, recognising a send that was already admitted, and the test for
// a message that talks about attachments it does not carry.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async/semaphore.hpp"
#include "records/work/chat.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

// One holder at a time: acquire one permit. Keep the handle alive while the
// permit is held.
using SendLock = std::shared_ptr<core::Semaphore>;

// Serialises sends per chat session. Locks stay registered after use; once
// the soft limit is reached, locks nobody holds or waits for are dropped, and
// when all are busy a new session gets a lock of its own, unregistered (its
// sends then go unserialised rather than wait).
class SendLockRegistry {
 public:
  static constexpr std::size_t kSoftLimit = 256;

  SendLock lock_for(const std::string& session_id);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, SendLock> locks_;
};

struct PriorSend {
  records::Message user_message;
  std::optional<records::Message> reply;
};

// The first user message of the session whose client id equals the trimmed
// `client_message_id`, and the first later assistant message that is not a
// voice reply. Call under the store's read lock.
std::optional<PriorSend> find_prior_send(const store::AppStore& store, const std::string& session_id,
                                         const std::optional<std::string>& client_message_id);

// False when the message carries attachments; otherwise whether its text
// mentions an attached image or file, or holds inline image markup.
bool message_mentions_attachment(std::string_view text,
                                 const std::optional<std::vector<records::ChatImageAttachment>>& attachments);

}  // namespace ombrel::chat
