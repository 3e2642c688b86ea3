#include "chat/intake/admission.hpp"

#include <array>
#include <iterator>

#include "core/text/text.hpp"
#include "runs/run_records.hpp"
#include "store/app_store.hpp"

namespace ombrel::chat {

SendLock SendLockRegistry::lock_for(const std::string& session_id) {
  std::lock_guard guard(mutex_);
  const auto found = locks_.find(session_id);
  if (found != locks_.end()) return found->second;
  if (locks_.size() >= kSoftLimit) {
    // The registry's reference is the only one: nobody holds or waits.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.use_count() == 1; });
    if (locks_.size() >= kSoftLimit) return std::make_shared<core::Semaphore>(1);
  }
  auto lock = std::make_shared<core::Semaphore>(1);
  locks_.emplace(session_id, lock);
  return lock;
}

std::size_t SendLockRegistry::size() {
  std::lock_guard guard(mutex_);
  return locks_.size();
}

std::optional<PriorSend> find_prior_send(const store::AppStore& store, const std::string& session_id,
                                         const std::optional<std::string>& client_message_id) {
  if (!client_message_id) return std::nullopt;
  const std::string_view wanted = core::trim(*client_message_id);
  if (wanted.empty()) return std::nullopt;
  const auto list = store.messages.find(session_id);
  if (list == store.messages.end()) return std::nullopt;
  const auto& messages = list->second;
  auto user = messages.begin();
  for (; user != messages.end(); ++user) {
    if (user->role == records::MessageRole::user && user->client_message_id == wanted) break;
  }
  if (user == messages.end()) return std::nullopt;
  PriorSend prior{*user, std::nullopt};
  for (auto it = std::next(user); it != messages.end(); ++it) {
    if (it->role != records::MessageRole::assistant) continue;
    if (it->provider && runs::is_voice_provider(*it->provider)) continue;
    prior.reply = *it;
    break;
  }
  return prior;
}

bool message_mentions_attachment(std::string_view text,
                                 const std::optional<std::vector<records::ChatImageAttachment>>& attachments) {
  if (attachments && !attachments->empty()) return false;
  static constexpr std::array<std::string_view, 5> kPhrases = {
      "attached image", "attached file", "please review the attached", "![", "<img",
  };
  const std::string lower = core::ascii_lower(text);
  for (const auto phrase : kPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ombrel::chat
