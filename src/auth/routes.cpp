#include "auth/routes.hpp"

#include "auth/login/password_login.hpp"

namespace ombrel::auth {

namespace asio = boost::asio;

void register_public_auth_routes(http::Router& router, std::shared_ptr<AuthState> state, SignInRecorder recorder) {
  router.get("/login", [state](http::Request& request) -> asio::awaitable<http::Reply> {
    co_return login_page(*state, request);
  });
  router.get("/auth/login", [state](http::Request& request) { return start_oidc_login(state, request); });
  // The return path is a local path the browser goes to next; the display
  // rules would cut it to its last segment.
  static constexpr redaction::KeptMember kReturnPath[] = {{"next", "/"}};
  http::RouteTraits password_traits;
  password_traits.boundary.kept_members = kReturnPath;
  http::Router password;
  password.post(
      "/auth/login/password", [state](http::Request& request) { return complete_password_login(state, request); },
      password_traits);
  password.body_limit(kPasswordLoginBodyLimit);
  router.merge(std::move(password));
  router.get("/auth/callback", [state, recorder = std::move(recorder)](http::Request& request) {
    return complete_oidc_login(state, recorder, request);
  });
}

void register_session_routes(http::Router& router, std::shared_ptr<AuthState> state, SignOutHook sign_out_hook) {
  router.get("/api/auth/me", [state](http::Request& request) { return get_auth_me(state, request); });
  // Signing out must work even while the ledger cannot record it.
  router.post(
      "/auth/logout",
      [state, hook = std::move(sign_out_hook)](http::Request& request) { return logout(state, hook, request); },
      http::RouteTraits{http::RouteTraits::ReplyKind::kBuffered, {}, true});
  router.get("/api/auth/exposure", [state](http::Request&) -> asio::awaitable<http::Reply> {
    co_return get_auth_exposure(*state);
  });
}

}  // namespace ombrel::auth
