#include "sessions/listing/context_summary.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "json/record.hpp"
#include "sessions/agent_turns.hpp"
#include "sessions/service.hpp"
#include "store/app_store.hpp"
#include "tovrin/layout.hpp"
#include "sessions/route_errors.hpp"

template <>
struct ombrel::json::Record<ombrel::sessions::ContextSummaryReply> {
  using T = ombrel::sessions::ContextSummaryReply;
  static constexpr std::string_view name = "ContextSummaryReply";
  static constexpr FieldInfo fields[] = {
      field<&T::status>("status"),
      field<&T::reason>("reason").omit_when_absent().or_default(),
      field<&T::summary>("summary").omit_when_absent().or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::sessions::ContextSummaryReply);

namespace ombrel::sessions {

namespace asio = boost::asio;
using records::Message;
using records::MessageRole;

ContextSummaries::Claim::~Claim() {
  std::lock_guard lock(owner_->mutex_);
  owner_->keys_.erase(key_);
}

std::shared_ptr<ContextSummaries::Claim> ContextSummaries::take(const std::shared_ptr<ContextSummaries>& self,
                                                                const store::StoreHandle& store,
                                                                std::string session_id) {
  std::pair<const void*, std::string> key{store.get(), std::move(session_id)};
  std::lock_guard lock(self->mutex_);
  if (!self->keys_.insert(key).second) return nullptr;
  return std::make_shared<Claim>(self, std::move(key));
}

bool ContextSummaries::running(const store::StoreHandle& store, const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  return keys_.contains({store.get(), session_id});
}

std::optional<std::string> build_context_summary_prompt(const std::vector<Message>& messages) {
  std::string transcript;
  std::size_t chars = 0;
  std::size_t counted = 0;
  for (const Message& m : messages) {
    std::string_view label;
    if (m.role == MessageRole::user) {
      label = "User";
    } else if (m.role == MessageRole::assistant) {
      label = "Assistant";
    } else {
      continue;
    }
    std::string entry = fmt::format("{}: {}\n\n", label, core::trim(m.content));
    chars += core::count_scalars(entry);
    transcript += entry;
    ++counted;
    if (chars > kContextTranscriptChars) break;
  }
  if (counted < 2) return std::nullopt;
  std::string prompt =
      "Summarize the key decisions, facts, and context from this Ombrel chat transcript in 3-5 concise paragraphs. "
      "Focus on what the user needs to know to continue this conversation with a fresh model context. Do not "
      "include filler or formatting.\n"
      "\n"
      "Conversation:\n";
  prompt += core::trim(transcript);
  return prompt;
}

asio::awaitable<void> run_context_summary(SessionsContext ctx, std::string agent_id, std::vector<Message> messages,
                                          std::string session_id) {
  auto prompt = build_context_summary_prompt(messages);
  if (!prompt) co_return;
  auto answer = co_await run_session_agent_turn(ctx, std::move(agent_id), std::move(*prompt));
  if (!answer) {
    ctx.diag().line(
        fmt::format("[WARN] LLM context summary generation failed: {}", kSessionErrors.debug_text(answer.error())));
    co_return;
  }
  const std::string_view summary = core::trim(*answer);
  if (summary.empty() || summary.size() > kContextSummaryMaxBytes) co_return;

  auto committed = co_await ctx.committer.commit(
      [&](store::AppStore& app) {
        auto it = app.sessions.find(session_id);
        if (it == app.sessions.end()) return store::unchanged();
        it->second.context_summary = std::string(summary);
        return store::Mutated<>{};
      },
      store::Durability::sync);
  if (!committed.changed) {
    ctx.diag().line(
        fmt::format("[sessions] context summary dropped for session {}: session no longer exists", session_id));
    co_return;
  }
  if (const auto& saved = committed.saved; !saved) {
    // The summary stays in memory and reaches the file with the next save.
    ctx.diag().line(fmt::format("[sessions] failed to save context summary for session {}: {}", session_id,
                                saved.error().message));
    co_return;
  }
  ctx.diag().line(fmt::format("Context summary written for session {}", session_id));
}

asio::awaitable<ApiResult<ContextSummaryReply>> request_context_summary(
    const SessionsContext& ctx, std::string session_id, std::optional<records::BrokerActor> broker_actor) {
  std::string agent_id;
  std::vector<Message> messages;
  bool reset = false;
  std::optional<std::string> summary;
  {
    auto locked = co_await ctx.store->read();
    auto it = locked->sessions.find(session_id);
    if (it == locked->sessions.end()) {
      co_return std::unexpected(
          core::Error{fmt::format("Session not found: {}", session_id), core::ErrorCode::not_found});
    }
    agent_id = it->second.agent_id;
    if (auto m = locked->messages.find(session_id); m != locked->messages.end()) messages = m->second;
    reset = it->second.model_switched_at.has_value();
    summary = it->second.context_summary;
  }
  if (!tovrin::is_valid_agent_profile_id(agent_id)) {
    co_return std::unexpected(
        core::Error{std::string(tovrin::kInvalidAgentProfileIdMessage), core::ErrorCode::invalid_input});
  }
  if (summary) co_return ContextSummaryReply{"completed", std::nullopt, std::move(summary)};
  if (!reset) co_return ContextSummaryReply{"skipped", std::string(kSummarySkippedReason), std::nullopt};
  if (!ctx.launch_chat) {
    co_return std::unexpected(core::Error{std::string(runs::kNoChatLauncher), core::ErrorCode::unavailable});
  }

  // A turn already under way for the session answers for this request too.
  SessionsService& service = ctx.sessions();
  if (auto claim = ContextSummaries::take(service.summaries_ptr(), ctx.store, session_id)) {
    const bool started = service.spawn(
        "sessions", [ctx, agent_id = std::move(agent_id), messages = std::move(messages), session_id,
                     claim = std::move(claim), broker_actor = std::move(broker_actor)]() -> asio::awaitable<void> {
          co_await run_context_summary(ctx, agent_id, messages, session_id);
        });
    if (!started) {
      co_return std::unexpected(core::Error{std::string(kSessionsServiceStopped), core::ErrorCode::unavailable});
    }
  }
  co_return ContextSummaryReply{"queued", std::nullopt, std::nullopt};
}

}  // namespace ombrel::sessions
