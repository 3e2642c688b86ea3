#include "calls/voice_opening.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calls/chat/voice_chat.hpp"
#include "sessions/listing/session_messages.hpp"
#include "store/app_store.hpp"
#include "store/commit.hpp"
#include "voice/voice_settings.hpp"
#include "voice/voice_texts.hpp"

namespace ombrel::calls {

namespace asio = boost::asio;

namespace {

struct AgentFacts {
  std::string display_name;
  std::optional<std::string> profile_voice;
};

std::optional<std::string> profile_voice_of(const records::AgentStatus& agent) {
  if (!agent.metadata) return std::nullopt;
  const json::Value& metadata = *agent.metadata;
  if (!metadata.is_object()) return std::nullopt;
  auto it = metadata.find("voice");
  if (it == metadata.end() || !it->is_string()) return std::nullopt;
  const auto& voice = it->get_ref<const std::string&>();
  if (!voice::classify_voice_id(voice)) return std::nullopt;
  return voice;
}

asio::awaitable<std::optional<records::Session>> find_coordinator_chat(const sessions::SessionsContext& ctx,
                                                                       const std::string& key) {
  auto locked = co_await ctx.store->read();
  for (const auto& [id, session] : locked->sessions) {
    if (!session.archived && session.source == key) co_return session;
  }
  co_return std::nullopt;
}

// The owner's coordinator chat, made on first use.
asio::awaitable<sessions::ApiResult<records::Session>> bind_coordinator_chat(const sessions::SessionsContext& ctx,
                                                                             const records::AuthSession& owner) {
  const std::string key = voice_coordinator_key(owner);
  if (auto found = co_await find_coordinator_chat(ctx, key)) co_return std::move(*found);
  {
    auto locked = co_await ctx.store->read();
    if (!locked->agents.contains(std::string(kCoordinatorAgent))) {
      co_return std::unexpected(core::Error{"Coordinator agent is unavailable", core::ErrorCode::not_found});
    }
  }
  auto created = co_await sessions::create_chat_session(ctx, std::string(kCoordinatorChatName),
                                                        std::string(kCoordinatorAgent));
  if (!created) co_return std::unexpected(std::move(created.error()));
  created->source = key;
  auto committed = co_await ctx.committer.commit(
      [&](store::AppStore& store) { store.sessions.insert_or_assign(created->id, *created); },
      store::Durability::sync);
  if (!committed.saved) co_return std::unexpected(core::Error{committed.saved.error().message});
  co_return std::move(*created);
}

asio::awaitable<AgentFacts> agent_facts(const sessions::SessionsContext& ctx, const std::string& agent_id) {
  auto locked = co_await ctx.store->read();
  auto it = locked->agents.find(agent_id);
  if (it == locked->agents.end()) co_return AgentFacts{voice::voice_display_name(agent_id), std::nullopt};
  co_return AgentFacts{voice::voice_display_name(it->second.name), profile_voice_of(it->second)};
}

// Whether the agent is in the store and wants quick answers (unset counts
// as wanted).
asio::awaitable<bool> wants_quick_worker(const sessions::SessionsContext& ctx, const std::string& agent_id) {
  auto locked = co_await ctx.store->read();
  auto it = locked->agents.find(agent_id);
  if (it == locked->agents.end()) co_return false;
  auto work = voice::agent_voice_work(it->second);
  co_return !(work && work->quick == false);
}

}  // namespace

std::chrono::steady_clock::duration voice_session_life(double duration_scale) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(voice::kVoiceSessionLife) * duration_scale);
}

std::string voice_coordinator_key(const records::AuthSession& owner) {
  return fmt::format("voice-coordinator:{}:{}", owner.provider, owner.sub);
}

asio::awaitable<sessions::ApiResult<OpenedVoiceCall>> open_voice_session(const VoiceOpening& opening,
                                                                         std::string call_id,
                                                                         records::AuthSession owner,
                                                                         voice::VoiceScope scope,
                                                                         voice::AppView view) {
  const auto& ctx = opening.ctx;
  auto bound = scope.is_chat() ? co_await resolve_voice_chat(ctx, scope.session_id, scope.agent_id)
                               : co_await bind_coordinator_chat(ctx, owner);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  if (auto checked = co_await validate_app_view(ctx, view); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto messages = co_await sessions::load_session_messages(ctx, bound->id);
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  auto facts = co_await agent_facts(ctx, bound->agent_id);

  OpenedVoiceCall opened;
  opened.instructions = voice::voice_coordinator_instructions(facts.display_name, scope);
  opened.history = voice::build_voice_history_text(
      *messages, bound->context_summary ? std::optional<std::string_view>(*bound->context_summary) : std::nullopt);
  opened.profile_voice = std::move(facts.profile_voice);

  voice::VoiceSession::Init init;
  init.id = std::move(call_id);
  init.binding = {bound->id, bound->agent_id, facts.display_name, bound->name, scope.is_chat() ? "chat" : "global"};
  init.owner = std::move(owner);
  init.scope = std::move(scope);
  init.expires_at = opening.clock->mono_now() + opening.life;
  init.store = ctx.store;
  init.app_view = std::move(view);
  opened.session = std::make_shared<voice::VoiceSession>(std::move(init), *opening.clock);

  if (opening.warm_quick_worker && co_await wants_quick_worker(ctx, bound->agent_id)) {
    opening.warm_quick_worker(bound->agent_id);
  }
  co_return opened;
}

}  // namespace ombrel::calls
