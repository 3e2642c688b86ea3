#include "api/routes/settings_routes.hpp"

#include "auth/state.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "support/async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrel::api {
namespace {

namespace asio = boost::asio;

// A backend on 127.0.0.1 whose /health answers with a chosen status and
// remembers the Authorization header it got.
class Backend {
 public:
  Backend() {
    http::Router r;
    auto health = [this](http::Request& request) -> asio::awaitable<http::Reply> {
      std::lock_guard guard(mutex_);
      seen_authorization_ = request.headers.get("authorization").value_or("<none>");
      seen_path_ = std::string(request.path());
      co_return http::text_reply(static_cast<std::uint16_t>(status_), "x");
    };
    r.get("/health", health);
    r.get("/base/path/health", health);
    server_ = std::make_unique<http::Server>(runtime_, ombrel::core::real_clock(), std::move(r));
    if (!server_->listen("127.0.0.1", 0)) throw std::runtime_error("cannot listen");
    server_->start();
    runtime_.start();
  }
  ~Backend() {
    server_->shutdown();
    server_->wait();
    runtime_.stop();
    runtime_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void set_status(int s) {
    std::lock_guard guard(mutex_);
    status_ = s;
  }
  std::string authorization() {
    std::lock_guard guard(mutex_);
    return seen_authorization_;
  }
  std::string path() {
    std::lock_guard guard(mutex_);
    return seen_path_;
  }

 private:
  core::Runtime runtime_{1};
  std::unique_ptr<http::Server> server_;
  std::mutex mutex_;
  int status_ = 200;
  std::string seen_authorization_;
  std::string seen_path_;
};

class SettingsRoutes : public ::testing::Test {
 protected:
  SettingsRoutes() {
    env.unset("OMBREL_PUBLIC_URL").unset("OMBREL_DEPLOY_ALLOWED_HOSTS").unset("OMBREL_HOSTED_HOST");
    auth::AuthConfig c;
    c.public_url = "http://localhost:8080";
    c.trusted_origins = {"http://localhost:8080"};
    c.auth_log_path = dir.path() / "auth.log";
    auth = std::make_shared<auth::AuthState>(c, core::real_clock());
  }

  http::Reply remote(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {
                                                  {"content-type", "application/json"}, {"origin", "http://localhost:8080"}},
                     std::chrono::milliseconds timeout = kRemoteTestTimeout) {
    http::Request request("POST", "/api/settings/remote/test");
    for (auto& [k, v] : headers) request.headers.add(k, v);
    request.body = body;
    return test::run_sync(test_remote_settings(auth, request, timeout));
  }

  test::ScopedEnv env;
  test::TempDir dir;
  std::shared_ptr<auth::AuthState> auth;
};

TEST_F(SettingsRoutes, ConfigIsTheStoredRecord) {
  auto store = store::make_store_handle(store::default_app_store());
  http::Reply reply = test::run_sync(get_config(store));
  EXPECT_EQ(reply.status, 200);
  auto body = nlohmann::json::parse(reply.buffered_body());
  EXPECT_EQ(body.size(), 12u);
  EXPECT_EQ(body["theme"], "tovrin-official");
  EXPECT_EQ(body["tovrin_url"], "http://127.0.0.1:8642");
}

TEST_F(SettingsRoutes, RemoteBackendProbe) {
  Backend backend;
  http::Reply ok = remote(R"({"url":"  )" + backend.base() + R"(/base/path/// ","token":"  tok en  ","extra":1})");
  ASSERT_EQ(ok.status, 200) << ok.buffered_body();
  EXPECT_EQ(nlohmann::json::parse(ok.buffered_body()),
            nlohmann::json({{"ok", true},
                            {"status", 200},
                            {"url", backend.base() + "/base/path/health"},
                            {"message", "Remote backend health check passed."}}));
  EXPECT_EQ(backend.path(), "/base/path/health");
  EXPECT_EQ(backend.authorization(), "Bearer tok en");

  backend.set_status(204);
  EXPECT_EQ(nlohmann::json::parse(remote(R"({"url":")" + backend.base() + R"("})").buffered_body())["ok"], true);
  backend.set_status(404);
  auto failed = nlohmann::json::parse(remote(R"({"url":")" + backend.base() + R"(","token":"   "})").buffered_body());
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["status"], 404);
  EXPECT_EQ(failed["message"], "Remote backend responded but did not pass health check.");
  EXPECT_EQ(backend.authorization(), "<none>") << "a blank token sends no header";
}

TEST_F(SettingsRoutes, RemoteBackendRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string start;
  };
  const Case cases[] = {
      {"capital scheme", R"({"url":"HTTP://x.example"})", 400,
       R"({"error":"Remote backend URL must start with http:// or https://"})"},
      {"ftp", R"({"url":"ftp://x.example"})", 400, R"({"error":"Remote backend URL must start with http://)"},
      {"empty", R"({"url":"  //"})", 400, R"({"error":"Remote backend URL must start with http://)"},
      // Its slashes are trailing ones, so what is left is no URL at all.
      {"scheme alone", R"({"url":"http://"})", 400, R"({"error":"Remote backend URL must start with http://)"},
      {"no host", R"({"url":"http://:99"})", 502, R"({"error":"Remote backend test failed: )"},
      {"nothing listening", R"({"url":"http://127.0.0.1:1"})", 502, R"({"error":"Remote backend test failed: )"},
      {"url twice", R"({"url":"http://a","url":"http://b"})", 422, "Failed to deserialize the JSON body"},
      {"url a number", R"({"url":5})", 422, "Failed to deserialize the JSON body"},
      {"no url", R"({"token":"t"})", 422, "Failed to deserialize the JSON body"},
      {"not JSON", R"({"url":)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Reply reply = remote(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(std::string(reply.buffered_body()).starts_with(c.start)) << reply.buffered_body();
  }
  http::Reply no_type = remote(R"({"url":"http://a"})", {{"origin", "http://localhost:8080"}});
  EXPECT_EQ(no_type.status, 415);
  http::Reply no_origin = remote(R"({"url":"ftp://x"})", {{"content-type", "application/json"}});
  EXPECT_EQ(no_origin.status, 403);
  EXPECT_EQ(no_origin.buffered_body(), R"({"error":"Remote backend test requires same-origin Origin or Referer header"})");
}

TEST_F(SettingsRoutes, RemoteBackendThatNeverAnswers) {
  // A listener whose connections the kernel accepts and nobody answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);
  http::Reply reply = remote(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"("})",
                             {{"content-type", "application/json"}, {"origin", "http://localhost:8080"}},
                             std::chrono::milliseconds(200));
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(std::string(reply.buffered_body()).starts_with(R"({"error":"Remote backend test failed: )"));
  ::close(fd);
}

TEST(RuntimeThemes, Files) {
  test::TempDir dir;
  dir.write("themes/dark.json", R"({"name":"Dark","_source":"x","colors":{"bg":"#000"}})");
  dir.write("themes/pack.yaml", "- name: One\n  contrast: 1.5\n- name: Two\n  enabled: true\n  empty: ~\n");
  dir.write("themes/notes.txt", "{}");
  dir.write("themes/broken.json", "{not json");
  dir.write("themes/trailing.json", "{} x");
  dir.write("themes/dark.JSON", "{}");
  dir.write("themes/.json", "{}");
  dir.write("themes/a.b.json", R"({"k":1,"k":2})");
  dir.write("themes/two.yml", "a: 1\n---\nb: 2\n");
  dir.write("themes/scalar.yml", "just text\n");
  dir.write("themes/quoted.yaml", "n: '42'\nm: 42\nbig: 18446744073709551615\nneg: -3\n");
  dir.mkdir("themes/folder.json");
  auto body = runtime_themes(dir.path() / "themes");
  auto themes = body["themes"];
  // Listing order is the directory's own; compare as a set of dumps.
  std::multiset<std::string> got;
  for (const auto& t : themes) got.insert(t.dump());
  const std::multiset<std::string> expected = {
      R"({"_source":"dark","colors":{"bg":"#000"},"name":"Dark"})",
      R"({"contrast":1.5,"name":"One"})",
      R"({"empty":null,"enabled":true,"name":"Two"})",
      R"({"_source":"a.b","k":2})",
      R"("just text")",
      R"({"_source":"quoted","big":18446744073709551615,"m":42,"n":"42","neg":-3})",
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(runtime_themes(dir.path() / "absent"), nlohmann::json::parse(R"({"themes":[]})"));
}

}  // namespace
}  // namespace ombrel::api
