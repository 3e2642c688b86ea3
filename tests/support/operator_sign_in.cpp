#include "support/operator_sign_in.hpp"

#include <nlohmann/json.hpp>

namespace ombrel::test {

SignedInOperator sign_in_operator(HttpClient& http, std::uint16_t port, std::string_view username,
                                  std::string_view password) {
  SignedInOperator op;
  op.origin = "http://localhost:" + std::to_string(port);
  op.login = http.post("/auth/login/password",
                       "username=" + std::string(username) + "&password=" + std::string(password),
                       {{"content-type", "application/x-www-form-urlencoded"}, {"origin", op.origin}});
  op.cookie = op.login.cookie("ombrel_session");
  if (op.cookie.empty()) return op;
  const std::string csrf =
      nlohmann::json::parse(http.get("/api/auth/me", {{"cookie", op.cookie}}).body)["csrf_token"].get<std::string>();
  op.guarded = {{"cookie", op.cookie}, {"origin", op.origin}, {"x-ombrel-csrf", csrf}};
  op.guarded_json = op.guarded;
  op.guarded_json.emplace_back("content-type", "application/json");
  return op;
}

}  // namespace ombrel::test
