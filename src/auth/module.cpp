#include "auth/module.hpp"

#include <utility>

namespace ombrel::auth {

http::ModuleOf<AuthService> auth_module(std::shared_ptr<AuthState> state, SignInRecorder sign_in_recorder,
                                        SignOutHook sign_out_hook) {
  auto service = std::make_shared<AuthService>(std::move(state), std::move(sign_in_recorder), std::move(sign_out_hook));
  return {http::service_module("auth", service), service};
}

}  // namespace ombrel::auth
