#pragma once

// Context summaries of reset sessions (those whose provider or model changed,
// so the agent's next session starts without the earlier conversation): the
// route answers at once and a background turn condenses the stored
// conversation into the session's context_summary. At most one summary turn
// runs per session at a time.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/codec.hpp"
#include "records/auth/auth_session.hpp"
#include "records/work/chat.hpp"
#include "sessions/session_records.hpp"

namespace ombrel::sessions {

inline constexpr std::size_t kContextTranscriptChars = 16000;
inline constexpr std::size_t kContextSummaryMaxBytes = 4000;
inline constexpr std::string_view kSummarySkippedReason = "summary exists or not a reset session";

// {"status": "completed"|"queued"|"skipped", "reason"?, "summary"?}.
struct ContextSummaryReply {
  std::string status;
  std::optional<std::string> reason;   // only with "skipped"
  std::optional<std::string> summary;  // only with "completed"
};

// The summary prompt over the user and assistant messages in stored order,
// the transcript stopping after the entry that takes it past 16,000
// characters; nothing when fewer than two messages count.
std::optional<std::string> build_context_summary_prompt(const std::vector<records::Message>& messages);

// The stored summary ("completed"), a summary turn started or already running
// for a reset session ("queued"), or "skipped". 404 for a session the store
// does not hold, 400 for one whose agent id breaks the rule, 503 when a turn
// is needed and the service has no chat launcher. A relayed request's
// `broker_actor` stays with the summary turn it starts, so that turn keeps
// counting against the broker's limits until it ends.
boost::asio::awaitable<ApiResult<ContextSummaryReply>> request_context_summary(
    const SessionsContext& ctx, std::string session_id,
    std::optional<records::BrokerActor> broker_actor = std::nullopt);

// The background turn: prompt, agent turn, and the answer (trimmed, 1 to
// 4,000 bytes) stored in the session and saved. Each ending writes what
// happened: the failed turn, the summary written, the session gone, the
// failed save.
boost::asio::awaitable<void> run_context_summary(SessionsContext ctx, std::string agent_id,
                                                 std::vector<records::Message> messages, std::string session_id);

// The sessions with a summary turn under way, by store and session id: a
// client that polls the route must not start one agent turn per request.
class ContextSummaries {
 public:
  // Held by the summary task; the session may get a new turn once it is gone.
  class Claim {
   public:
    Claim(std::shared_ptr<ContextSummaries> owner, std::pair<const void*, std::string> key)
        : owner_(std::move(owner)), key_(std::move(key)) {}
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    std::shared_ptr<ContextSummaries> owner_;
    std::pair<const void*, std::string> key_;
  };

  // The session's claim, or null while another turn holds it.
  static std::shared_ptr<Claim> take(const std::shared_ptr<ContextSummaries>& self, const store::StoreHandle& store,
                                     std::string session_id);
  // Whether a summary turn for the session runs now.
  bool running(const store::StoreHandle& store, const std::string& session_id) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<const void*, std::string>> keys_;
};

}  // namespace ombrel::sessions

OMBREL_JSON_DECLARE_CODEC(ombrel::sessions::ContextSummaryReply);
