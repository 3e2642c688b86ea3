#include "sessions/maintenance/session_deletion.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/runtime/blocking.hpp"
#include "core/async/channel.hpp"
#include "core/diag.hpp"
#include "core/files/fs.hpp"
#include "core/sqlite.hpp"
#include "sessions/service.hpp"
#include "store/app_store.hpp"
#include "store/paths.hpp"
#include "tovrin/discovery.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/native/native_resolve.hpp"
#include "tovrin/native/native_state_db.hpp"
#include "tovrin/runners/script_run.hpp"
#include "tovrin/state/state_db.hpp"

namespace ombrel::sessions {

namespace asio = boost::asio;
namespace process = core::process;

namespace {

constexpr std::string_view kStoreUnavailable = "Tovrin session store unavailable";
constexpr std::string_view kRuntimeUnavailable = "Tovrin session runtime unavailable";
constexpr std::string_view kDeletionFailed = "Tovrin session deletion failed";

core::Error store_unavailable() { return {std::string(kStoreUnavailable), core::ErrorCode::unavailable}; }

std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// A deleted chat's turns would otherwise run on with nobody to answer.
void stop_turns_of(const SessionsContext& ctx, store::AppStore& app, std::string_view chat_session_id) {
  if (ctx.stop_chat_turns) ctx.stop_chat_turns(app, chat_session_id, ctx.now());
}

// Step 7: the store forgets the session, is saved and both caches empty.
asio::awaitable<ApiResult<void>> forget_and_save(const SessionsContext& ctx, const std::string& reference,
                                                 const std::string& profile, const std::string& session_id,
                                                 const std::optional<std::string>& transcript_path) {
  auto committed = co_await ctx.committer.commit(
      [&](store::AppStore& app) {
        const std::vector<std::string> removed =
            forget_native_session_records(app, reference, profile, session_id, transcript_path);
        for (const std::string& chat : removed) stop_turns_of(ctx, app, chat);
      },
      store::Durability::sync);
  if (!committed.saved) co_return std::unexpected(core::Error{committed.saved.error().message});
  ctx.sessions().invalidate_session_list_cache();
  ctx.sessions().clear_chat_v3_cache();
  co_return ApiResult<void>{};
}

// The platform's data is changed and the store cleaned by a task of the
// service's own: the request only waits for its outcome. A task that ended
// without one (it threw, or stop() cancelled it) is a failed deletion.
template <class Work>
asio::awaitable<ApiResult<void>> run_detached(SessionsService& service, Work work) {
  auto [sender, receiver] = core::make_oneshot<ApiResult<void>>();
  auto shared_sender = std::make_shared<core::OneShotSender<ApiResult<void>>>(std::move(sender));
  const bool started = service.spawn("sessions", [work = std::move(work), shared_sender]() -> asio::awaitable<void> {
    shared_sender->send(co_await work());
  });
  if (!started) {
    co_return std::unexpected(core::Error{std::string(kSessionsServiceStopped), core::ErrorCode::unavailable});
  }
  auto outcome = co_await receiver.receive();
  if (!outcome) co_return std::unexpected(core::Error{std::string(kDeletionFailed)});
  co_return std::move(*outcome);
}

// What the profile's database says of the session: its path when the row
// exists, nothing when there is no database for the profile or no row.
ApiResult<std::optional<std::string>> find_native_row(const std::string& home, const std::string& profile,
                                                      const std::string& session_id) {
  for (const auto& location : tovrin::list_state_db_paths_in(home, std::nullopt)) {
    if (location.profile != profile) continue;
    auto exists = native_session_row_exists(location.path, session_id);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return std::optional<std::string>(location.path);
    return std::optional<std::string>();
  }
  return std::optional<std::string>();
}

}  // namespace

ApiResult<bool> native_session_row_exists(std::string_view db_path, std::string_view session_id) {
  auto db = tovrin::StateDb::open(db_path, tovrin::StateDb::Use::kLookup);
  if (!db) return std::unexpected(store_unavailable());
  auto stmt = db->prepare("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)");
  if (!stmt || !stmt->bind_text(1, session_id)) return std::unexpected(store_unavailable());
  auto row = stmt->step();
  if (!row || !*row) return std::unexpected(store_unavailable());
  auto value = stmt->column_integer(0);
  if (!value) return std::unexpected(store_unavailable());
  return *value != 0;
}

std::string native_sessions_dir(std::string_view home, std::string_view profile) {
  return tovrin::ProfileHome::named(tovrin::platform_root_in(home), profile).sessions_dir();
}

asio::awaitable<std::expected<process::ExitStatus, process::RunError>> run_native_session_delete_script(
    std::string python, std::string db_path, std::string session_id, std::string sessions_dir,
    std::string install_dir, std::chrono::steady_clock::duration deadline) {
  tovrin::ScriptRun script;
  script.interpreter = std::move(python);
  script.inline_source = kNativeSessionDeleteScript;
  script.args = {std::move(db_path), std::move(session_id), std::move(sessions_dir)};
  script.module_path = std::move(install_dir);
  script.discard_output = true;
  script.deadline = deadline;
  script.terminate_grace = kNativeSessionDeleteGrace;
  auto ran = co_await tovrin::run_script(std::move(script));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  co_return ran->status;
}

std::vector<std::string> forget_native_session_records(store::AppStore& store, std::string_view reference,
                                                       std::string_view profile, std::string_view session_id,
                                                       const std::optional<std::string>& transcript_path) {
  std::vector<std::string> keys;
  for (const auto& [key, session] : store.sessions) {
    const bool by_key = key == reference;
    const bool by_native_id = session.tovrin_session_id && *session.tovrin_session_id == session_id &&
                              session.profile.value_or(std::string(tovrin::kDefaultProfileName)) == profile;
    const bool by_transcript = transcript_path && session.native_path && *session.native_path == *transcript_path;
    if (by_key || by_native_id || by_transcript) keys.push_back(key);
  }
  for (const auto& key : keys) {
    store.sessions.erase(key);
    store.messages.erase(key);
  }
  store.messages.erase(std::string(reference));
  return keys;
}

asio::awaitable<ApiResult<void>> delete_chat_session(const SessionsContext& ctx, std::string session_id) {
  if (!session_id.starts_with("native:")) {
    auto committed = co_await ctx.committer.commit(
        [&](store::AppStore& app) {
          app.sessions.erase(session_id);
          app.messages.erase(session_id);
          stop_turns_of(ctx, app, session_id);
        },
        store::Durability::sync);
    if (!committed.saved) co_return std::unexpected(core::Error{committed.saved.error().message});
    ctx.sessions().invalidate_session_list_cache();
    ctx.sessions().clear_chat_v3_cache();
    co_return ApiResult<void>{};
  }

  auto parsed = tovrin::parse_native_session_id(session_id);
  if (!parsed) {
    co_return std::unexpected(core::Error{"Malformed native Tovrin session id", core::ErrorCode::invalid_input});
  }
  const std::string reference = session_id;
  const std::string profile(parsed->profile);
  const std::string bare_id(parsed->session_id);

  // The existence check may wait up to 5 s on the platform's lock.
  const std::shared_ptr<const tovrin::Layout> layout = ctx.layout;
  auto row = co_await core::blocking(ctx.pool(),
                                     [home = layout->home(), profile, bare_id] { return find_native_row(home, profile, bare_id); });
  if (!row) co_return std::unexpected(row.error());

  if (*row) {
    tovrin::InstallRuntime runtime = layout->install_runtime();
    if (!runtime.install) {
      co_return std::unexpected(core::Error{std::string(kRuntimeUnavailable), core::ErrorCode::unavailable});
    }
    std::string python = std::move(runtime.interpreter);
    std::string sessions_dir = native_sessions_dir(layout->home(), profile);
    co_return co_await run_detached(ctx.sessions(), [ctx, reference, profile, bare_id, db_path = **row, python, sessions_dir,
                                     install_dir = *runtime.install]() -> asio::awaitable<ApiResult<void>> {
      auto ran = co_await run_native_session_delete_script(python, db_path, bare_id, sessions_dir, install_dir,
                                                           ctx.native_delete_deadline);
      if (!ran) {
        if (ran.error().kind == process::RunError::Kind::kSpawn) {
          co_return std::unexpected(core::Error{std::string(kRuntimeUnavailable), core::ErrorCode::unavailable});
        }
        if (ran.error().kind == process::RunError::Kind::kTimedOut) {
          ctx.diag().line(fmt::format("[sessions] native session deletion timed out after {}",
                                      duration_text(ctx.native_delete_deadline)));
        }
        co_return std::unexpected(core::Error{std::string(kDeletionFailed)});
      }
      if (ran->exited() && ran->code() == 3) {
        co_return std::unexpected(core::Error{"Native session no longer exists", core::ErrorCode::not_found});
      }
      if (!ran->success()) co_return std::unexpected(core::Error{std::string(kDeletionFailed)});
      co_return co_await forget_and_save(ctx, reference, profile, bare_id, std::nullopt);
    });
  }

  auto transcript = co_await core::blocking(
      ctx.pool(), [home = layout->home(), profile, bare_id, diag = &ctx.diag()] {
        return tovrin::find_native_transcript_path_in(home, profile, bare_id, *diag);
      });
  if (transcript) {
    co_return co_await run_detached(
        ctx.sessions(), [ctx, reference, profile, bare_id, path = *transcript]() -> asio::awaitable<ApiResult<void>> {
          auto removed = co_await core::blocking(ctx.pool(), [path] { return core::remove_file(path); });
          if (!removed) {
            co_return std::unexpected(core::Error{"Failed to delete native Tovrin session transcript"});
          }
          co_return co_await forget_and_save(ctx, reference, profile, bare_id, path);
        });
  }

  bool stored = false;
  {
    auto locked = co_await ctx.store->read();
    stored = locked->sessions.contains(reference) || locked->messages.contains(reference);
  }
  if (!stored) {
    co_return std::unexpected(
        core::Error{fmt::format("Native session not found: {}", reference), core::ErrorCode::not_found});
  }
  co_return co_await forget_and_save(ctx, reference, profile, bare_id, std::nullopt);
}

}  // namespace ombrel::sessions
