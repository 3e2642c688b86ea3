// Mobile pairing against the real server: a simulated phone pairs over HTTP
// with the operator's approval, calls guarded routes with its bearer token,
// and is locked out once revoked.

#include "support/http_client.hpp"
#include "support/server_launcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>

using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using ombrel::test::ServerLauncher;
using nlohmann::json;

namespace {

const ombrel::test::HeaderList kJson{{"content-type", "application/json"}};

}  // namespace

TEST(PairingServing, PhonePairsUsesItsTokenAndIsRevoked) {
  ServerLauncher server;
  ASSERT_TRUE(server.start()) << server.child().err();
  const std::string origin = "http://localhost:" + std::to_string(server.port());
  HttpClient phone("127.0.0.1", server.port());
  HttpClient browser("127.0.0.1", server.port());

  // The phone starts without any session.
  const std::string verifier = "phone-verifier-0123456789";
  HttpResponse started =
      phone.post("/api/pairing/initiate", json({{"client_name", "Test phone"}, {"verifier", verifier}}).dump(), kJson);
  ASSERT_EQ(started.status, 200) << started.body;
  const json start = json::parse(started.body);
  const std::string poll_body = json({{"pairing_id", start["pairing_id"]}, {"verifier", verifier}}).dump();
  EXPECT_EQ(phone.post("/api/pairing/poll", poll_body, kJson).status, 202);

  // The operator signs in and approves the code the phone shows.
  const std::string password = server.operator_password();
  HttpResponse login = browser.post("/auth/login/password", "username=operator&password=" + password,
                                    {{"content-type", "application/x-www-form-urlencoded"}, {"origin", origin}});
  const std::string cookie = login.cookie("ombrel_session");
  ASSERT_FALSE(cookie.empty()) << login.status;
  const std::string csrf = json::parse(browser.get("/api/auth/me", {{"cookie", cookie}}).body)["csrf_token"];
  const std::string code = start["user_code"];
  EXPECT_EQ(browser.get("/api/pairing/check-code?code=" + code, {}).status, 401) << "operator route";
  HttpResponse checked = browser.get("/api/pairing/check-code?code=" + code, {{"cookie", cookie}});
  EXPECT_EQ(json::parse(checked.body)["client_name"], "Test phone") << checked.body;
  const std::string approval = json({{"pairing_id", start["pairing_id"]}, {"user_code", code}}).dump();
  EXPECT_EQ(browser.post("/api/pairing/approve", approval,
                         {{"content-type", "application/json"}, {"cookie", cookie}, {"origin", origin}})
                .status,
            403)
      << "CSRF token required";
  HttpResponse approved = browser.post(
      "/api/pairing/approve", approval,
      {{"content-type", "application/json"}, {"cookie", cookie}, {"origin", origin}, {"x-ombrel-csrf", csrf}});
  ASSERT_EQ(approved.status, 200) << approved.body;

  struct stat st{};
  ASSERT_EQ(::stat((server.data_dir() + "/mobile-tokens.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The token passes the reply boundary untouched, once.
  HttpResponse delivered = phone.post("/api/pairing/poll", poll_body, kJson);
  ASSERT_EQ(delivered.status, 200) << delivered.body;
  EXPECT_EQ(delivered.header("cache-control"), "no-store");
  const std::string token = json::parse(delivered.body)["token"];
  ASSERT_EQ(token.size(), 71u) << delivered.body;
  EXPECT_EQ(phone.post("/api/pairing/poll", poll_body, kJson).status, 410);

  const ombrel::test::HeaderList bearer{{"authorization", "Bearer " + token}};
  HttpResponse me = phone.get("/api/auth/me", bearer);
  ASSERT_EQ(me.status, 200) << me.body;
  HttpResponse devices = phone.get("/api/pairing/devices", bearer);
  ASSERT_EQ(devices.status, 200);
  const json listed = json::parse(devices.body)["devices"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["client_name"], "Test phone");
  EXPECT_EQ(devices.body.find(token), std::string::npos);

  // An unsafe route needs no CSRF token from a device.
  HttpResponse ticket =
      phone.post("/api/collection/voice/sessions/6f1c2a9e-7d3b-4c8a-9e2f-0a1b2c3d4e5f/mobile-transport-auth", "", bearer);
  EXPECT_EQ(ticket.status, 200);
  EXPECT_EQ(ticket.header("content-type"), "application/vnd.om.voice-credential+json");

  HttpResponse revoked = phone.post("/api/pairing/revoke", "", bearer);
  EXPECT_EQ(json::parse(revoked.body), json({{"revoked", true}})) << revoked.body;
  EXPECT_EQ(phone.get("/api/pairing/devices", bearer).status, 401);

  // Still revoked after a restart.
  ASSERT_TRUE(server.stop().has_value());
  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient again("127.0.0.1", server.port());
  EXPECT_EQ(again.get("/api/auth/me", bearer).status, 401);
}
