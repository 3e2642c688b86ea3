#include "sessions/listing/session_messages.hpp"

#include <fmt/format.h>

#include "core/runtime/blocking.hpp"
#include "sessions/service.hpp"
#include "store/app_store.hpp"
#include "tovrin/native/native_resolve.hpp"

namespace ombrel::sessions {

namespace asio = boost::asio;
using records::Message;

asio::awaitable<ApiResult<std::vector<Message>>> load_session_messages(const SessionsContext& ctx,
                                                                       std::string session_id) {
  const bool native = session_id.starts_with("native:");
  std::optional<std::vector<Message>> resolved;
  if (native) {
    resolved = co_await core::blocking(ctx.pool(), [session_id, layout = ctx.layout, routes = ctx.profile_routes,
                                                    clock = ctx.clock, diag = &ctx.diag()] {
      return tovrin::resolve_native_session_in(layout->home(), session_id, *routes, *clock, *diag);
    });
  }

  auto locked = co_await ctx.store->read();
  auto stored = locked->messages.find(session_id);
  const bool has_stored = stored != locked->messages.end();
  if (!native) co_return has_stored ? stored->second.items() : std::vector<Message>{};
  if (resolved) {
    if (has_stored) co_return tovrin::merge_native_and_stored_messages(std::move(*resolved), stored->second);
    co_return std::move(*resolved);
  }
  if (has_stored) co_return stored->second;
  co_return std::unexpected(
      core::Error{fmt::format("Native session not found: {}", session_id), core::ErrorCode::not_found});
}

}  // namespace ombrel::sessions
