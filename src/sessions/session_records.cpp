#include "sessions/session_records.hpp"

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "sessions/discovery/native_import.hpp"
#include "sessions/service.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "tovrin/agents/agent_registry.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/files/model_catalog.hpp"
#include "tovrin/native/native_classify.hpp"
#include "tovrin/native/native_resolve.hpp"

namespace ombrel::sessions {

namespace asio = boost::asio;
using records::Session;

SessionsService& SessionsContext::sessions() const {
  if (!service) throw std::logic_error("this sessions context carries no sessions service");
  return *service;
}

namespace {

void add_platform_settings(SessionsContext& ctx, const SessionsConfig& config) {
  ctx.layout = config.layout;
  ctx.agent_avatars_dir = tovrin::agent_avatars_dir(config.data_dir);
  ctx.model_catalog = [pool = &ctx.pool(), diag = &ctx.context->diag, layout = config.layout,
                       timeout = tovrin::model_catalog_timeout(config.duration_scale)](std::string agent_id) {
    return tovrin::run_model_catalog_script(*pool, *diag, layout, std::optional<std::string>(std::move(agent_id)),
                                            timeout);
  };
  ctx.native_delete_deadline = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(kNativeSessionDeleteDeadline) * config.duration_scale);
}

}  // namespace

SessionsContext make_sessions_context(std::shared_ptr<SessionsService> service) {
  SessionsContext ctx;
  ctx.store = service->store();
  ctx.committer = service->committer();
  ctx.clock = &service->clock();
  ctx.context = &service->context();
  add_platform_settings(ctx, service->config());
  ctx.profile_routes = service->profile_routes();
  ctx.service = std::move(service);
  return ctx;
}

SessionsContext make_sessions_context(std::shared_ptr<store::StoreService> service, const SessionsConfig& config,
                                      core::Clock& clock) {
  SessionsContext ctx;
  ctx.store = service->store();
  ctx.committer = service->committer();
  ctx.clock = &clock;
  ctx.context = &service->context();
  add_platform_settings(ctx, config);
  ctx.profile_routes = std::make_shared<tovrin::ProfileRoutesCache>(config.layout->home(), ctx.context->diag);
  return ctx;
}

namespace {

core::Error save_failure(const core::Error& e) { return core::Error{e.message}; }

Session new_session(const SessionsContext& ctx, std::string name, const std::string& agent) {
  Session session;
  session.id = core::uuid_v4();
  session.name = std::move(name);
  session.agent_id = agent;
  session.created_at = ctx.now();
  session.updated_at = ctx.now();
  session.source = std::string(kOmbrelSessionSource);
  return session;
}

}  // namespace

asio::awaitable<ApiResult<Session>> create_chat_session(const SessionsContext& ctx, std::string name,
                                                        std::optional<std::string> agent_id) {
  const std::string agent = agent_id.value_or(std::string(tovrin::kDefaultAgentId));
  if (agent_id && !tovrin::is_valid_agent_profile_id(agent)) {
    co_return std::unexpected(
        core::Error{std::string(tovrin::kInvalidAgentProfileIdMessage), core::ErrorCode::invalid_input});
  }
  // An agent missing from the table may have been created on disk since the
  // registry was last loaded. The files are read with no lock held; the
  // reloaded agent table is adopted under the write lock, and only when it
  // knows the agent.
  enum class Step { read_files, agent_not_found, created };
  std::optional<tovrin::AgentRegistryFiles> files;
  for (;;) {
    auto committed = co_await ctx.committer.commit(
        [&](store::AppStore& app) -> store::Mutated<std::pair<Step, Session>> {
          if (!app.agents.contains(agent)) {
            if (!files) return store::unchanged(std::pair{Step::read_files, Session{}});
            store::AppStore scratch;
            scratch.agents = app.agents;
            scratch.groups = app.groups;
            tovrin::load_agent_registry(scratch, *files, *ctx.clock);
            if (!scratch.agents.contains(agent)) return store::unchanged(std::pair{Step::agent_not_found, Session{}});
            app.agents = std::move(scratch.agents);
          }
          Session session = new_session(ctx, name, agent);
          app.sessions.insert_or_assign(session.id, session);
          return {std::pair{Step::created, std::move(session)}};
        },
        store::Durability::sync);
    auto& [step, session] = committed.value;
    if (step == Step::read_files) {
      files = co_await core::blocking(ctx.pool(), [layout = ctx.layout, avatars = ctx.agent_avatars_dir] {
        return tovrin::read_agent_registry_files(*layout, avatars);
      });
      continue;
    }
    if (step == Step::agent_not_found) {
      co_return std::unexpected(core::Error{"Agent profile not found", core::ErrorCode::not_found});
    }
    if (!committed.saved) co_return std::unexpected(save_failure(committed.saved.error()));
    co_return std::move(session);
  }
}

asio::awaitable<ApiResult<Session>> ensure_session_exists(const SessionsContext& ctx, std::string session_id) {
  if (tovrin::parse_native_session_id(session_id)) {
    const core::DateTime now = ctx.now();
    PreparedNativeImport prepared =
        co_await core::blocking(ctx.pool(), [session_id, now, layout = ctx.layout, routes = ctx.profile_routes,
                                             clock = ctx.clock, diag = &ctx.diag()] {
          return read_native_import(session_id, now, *layout, *routes, *clock, *diag);
        });
    auto committed = co_await ctx.committer.commit(
        [&](store::AppStore& app) {
          auto imported = import_native_session(app, std::move(prepared));
          const bool changed = imported.has_value();
          return store::Mutated{std::move(imported), changed};
        },
        store::Durability::sync);
    if (!committed.value) co_return std::unexpected(std::move(committed.value.error()));
    if (!committed.saved) co_return std::unexpected(save_failure(committed.saved.error()));
    co_return std::move(*committed.value);
  }
  auto locked = co_await ctx.store->read();
  auto it = locked->sessions.find(session_id);
  if (it == locked->sessions.end()) {
    co_return std::unexpected(
        core::Error{fmt::format("Session not found: {}", session_id), core::ErrorCode::not_found});
  }
  co_return it->second;
}

asio::awaitable<ApiResult<Session>> check_session_agent(const SessionsContext& ctx, std::string session_id,
                                                        std::string agent_id) {
  if (!tovrin::is_valid_agent_profile_id(agent_id)) {
    co_return std::unexpected(
        core::Error{std::string(tovrin::kInvalidAgentProfileIdMessage), core::ErrorCode::invalid_input});
  }
  auto session = co_await ensure_session_exists(ctx, std::move(session_id));
  if (!session) co_return session;
  if (session->agent_id != agent_id) {
    co_return std::unexpected(
        core::Error{fmt::format("Session {} belongs to agent {}, not {}", session->id, session->agent_id, agent_id),
                    core::ErrorCode::conflict});
  }
  co_return session;
}

std::optional<std::vector<Session>> SessionListCache::lookup(const SessionListKey& key,
                                                             core::Clock::MonoTime now) const {
  std::lock_guard guard(mutex_);
  if (!slot_ || !(now < slot_->expires) || !(slot_->key == key)) return std::nullopt;
  return slot_->records;
}

std::uint64_t SessionListCache::generation() const {
  std::lock_guard guard(mutex_);
  return generation_;
}

void SessionListCache::store(SessionListKey key, std::vector<Session> records, core::Clock::MonoTime expires,
                             std::uint64_t read_after) {
  std::lock_guard guard(mutex_);
  if (generation_ != read_after) return;
  slot_ = Slot{std::move(key), std::move(records), expires};
}

void SessionListCache::follow(const std::function<bool(const SessionListKey&, std::vector<Session>&)>& patch) {
  std::lock_guard guard(mutex_);
  ++generation_;
  if (!slot_) return;
  bool followed = false;
  try {
    followed = patch(slot_->key, slot_->records);
  } catch (...) {
    followed = false;
  }
  if (!followed) slot_.reset();
}

void SessionListCache::invalidate() {
  std::lock_guard guard(mutex_);
  slot_.reset();
  ++generation_;
}

}  // namespace ombrel::sessions
