// The MCP OAuth status poll under load, for bench/mcp_oauth_status.sh. Two
// uses:
//   bench_mcp_oauth_status --gateway --port P
//        a gateway answering GET /api/mcp/oauth/status at once with
//        {"status":"pending"} (anything else: 404).
//   bench_mcp_oauth_status --serve --port P --home DIR --gateway URL
//        the application as the service assembles it (layers, password
//        sessions, the security audit ledger under DIR unless
//        OMBREL_SECURITY_AUDIT_LOG names another, the MCP OAuth routes), with
//        one pending flow of the signed-in operator on the gateway at URL,
//        which DIR's gateway registry lists as "edge". Prints the session
//        cookie, then the status route's query for the flow, then the
//        listening line. Ends on SIGINT/SIGTERM.
//        Beside the real route it serves five floor routes, behind the same
//        layers, each doing one share of what a poll is obliged to do:
//          GET /api/mcp/floor/ledger    the poll's audit records only (the
//                                       intent, the handler's audit object,
//                                       the outcome), a canned gateway answer
//          GET /api/mcp/floor/registry  the same plus the registry read
//          GET /floor/gateway           no audit: the registry read and the
//                                       gateway call only
//          GET /floor/exchange          no audit: one bare HTTP/1.1 exchange
//                                       with the gateway on a connection kept
//                                       per worker thread (no HTTP client)
//          GET /api/mcp/floor/all       everything a poll must do, each share
//                                       in the cheapest form we know: the audit
//                                       records, the registry read on the
//                                       worker itself, the bare exchange
//          GET /floor/committer         the least a poll's two durable records
//                                       cost: two appends, one after the other,
//                                       to a minimal group committer (see
//                                       MinimalCommitter), with the bare
//                                       exchange between them; not behind the
//                                       security audit layer
// HOME should be DIR: the platform layout is resolved from it.

#include <boost/asio/connect.hpp>

#include "api/settings/audit_settings.hpp"
#include "api/tool_settings/mcp_settings.hpp"
#include "api/settings/tovrin_settings.hpp"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/application.hpp"
#include "api/modules.hpp"
#include "audit/module.hpp"
#include "auth/module.hpp"
#include "mcp/module.hpp"
#include "tovrin/module.hpp"
#include "audit/activity_log.hpp"
#include "audit/middleware.hpp"
#include "audit/service.hpp"
#include "audit/startup.hpp"
#include "auth/guard/middleware.hpp"
#include "auth/sessions/session.hpp"
#include "auth/state.hpp"
#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/env/env.hpp"
#include "core/service_context.hpp"
#include "core/async/waiter.hpp"
#include "http/reply.hpp"
#include "mcp/oauth/oauth_client.hpp"
#include "mcp/oauth/oauth_flows.hpp"
#include "mcp/oauth/oauth_routes.hpp"
#include "mcp/oauth/oauth_start.hpp"
#include "mcp/routes.hpp"
#include "serve.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/service.hpp"

namespace {

using namespace ombrel;
namespace asio = boost::asio;

constexpr std::string_view kSecret = "bench-session-secret-of-32-bytes";
constexpr std::string_view kOperator = "password:operator";

int serve_gateway(std::uint16_t port) {
  http::Router app;
  app.get("/api/mcp/oauth/status", [](http::Request&) -> asio::awaitable<http::Reply> {
    co_return http::json_reply(R"({"status":"pending"})");
  });
  return bench::serve_until_signal("bench_mcp_oauth_status gateway", std::move(app), port,
                                   [](std::uint16_t bound, std::size_t threads) {
                                     std::printf("listening on 127.0.0.1:%u with %zu worker threads\n", bound, threads);
                                   });
}

std::optional<std::string> operator_cookie() {
  auth::SignedSession session;
  // What a password sign-in issues: the ledger refuses a record whose actor
  // has no email, so a session without one would measure polls that write
  // nothing to the ledger.
  session.sub = std::string(kOperator);
  session.email = "operator@localhost";
  session.name = "Operator";
  session.provider = "password";
  session.iat = auth::unix_seconds(std::chrono::system_clock::now());
  session.exp = session.iat + 86400;
  auto cookie = auth::sign_session_cookie(kSecret, session);
  if (!cookie) return std::nullopt;
  return *cookie;
}

// The operator's flow on "edge", attached as a start would leave it; its
// status query.
std::optional<std::string> add_pending_flow(mcp::McpOauthFlowTable& flows, const std::string& gateway_url) {
  const mcp::McpOauthFlowScope scope{"edge", "work", "srv", gateway_url};
  auto id = mcp::register_mcp_oauth_flow(flows, std::string(kOperator), scope, mcp::McpOauthCallbackMode::backend,
                                         core::real_clock().mono_now());
  if (!id) return std::nullopt;
  if (!mcp::attach_mcp_oauth_remote_flow(flows, *id, std::string(kOperator), scope, "gw-1",
                                         "https://idp.example/authorize?x=1", std::nullopt)) {
    return std::nullopt;
  }
  return "gateway_id=edge&profile_name=work&server_name=srv&flow_id=" + *id;
}

// The least work a ledger batch must do, as one thread: check the live file
// and the stored manifest (a stat and a read), chain and hash every waiting
// record, append their lines in one write, write the next manifest to a new
// temporary file, flush both, rename the manifest into place, wake every
// caller. No gathering wait, no re-reading, no validation, no rotation
// beyond renaming a full file away: whatever the real ledger does beyond
// the required flushes is left out.
class MinimalCommitter {
 public:
  explicit MinimalCommitter(std::filesystem::path dir) : dir_(std::move(dir)) {
    live_path_ = (dir_ / "minimal-ledger.jsonl").string();
    manifest_path_ = (dir_ / ".minimal-ledger.jsonl.continuity.json").string();
    thread_ = std::thread([this] { run(); });
  }
  ~MinimalCommitter() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    grew_.notify_one();
    thread_.join();
  }

  // Returns once the line is durable and the manifest names it.
  asio::awaitable<void> append(std::string line) {
    auto park = [&](const core::detail::WaiterPtr& waiter) {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(Entry{std::move(line), waiter});
      }
      grew_.notify_one();
    };
    co_await core::detail::suspend_with(park);
  }

 private:
  struct Entry {
    std::string line;
    core::detail::WaiterPtr waiter;
  };

  void run() {
    int fd = ::open(live_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::string head(64, '0');
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    std::uint64_t serial = 0;
    std::vector<Entry> batch;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        grew_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) break;
        batch.swap(queue_);
      }
      struct stat st{};
      (void)::fstat(fd, &st);
      char stored[4096];
      if (int m = ::open(manifest_path_.c_str(), O_RDONLY | O_CLOEXEC); m >= 0) {
        (void)::read(m, stored, sizeof stored);
        ::close(m);
      }
      std::string chunk;
      for (Entry& e : batch) {
        head = core::sha256_hex(head + e.line);
        chunk += e.line;
        chunk += head;
        chunk += '\n';
      }
      if (size + chunk.size() > 1'048'576) {
        ::close(fd);
        (void)::rename(live_path_.c_str(), (live_path_ + ".1").c_str());
        fd = ::open(live_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        size = 0;
      }
      (void)!::write(fd, chunk.data(), chunk.size());
      size += chunk.size();
      count += batch.size();
      const std::string manifest = fmt::format(
          R"({{"version":1,"max_files":10,"segments":[{{"generation":0,"byte_length":{},"content_hash":"{}",)"
          R"("record_count":{},"first_prev_hash":"{}","first_record_hash":"{}","last_record_hash":"{}"}}]}})",
          size, head, count, head, head, head);
      const std::string temp = manifest_path_ + ".tmp-" + std::to_string(++serial);
      int t = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      (void)!::write(t, manifest.data(), manifest.size());
      (void)::fdatasync(fd);
      (void)::fdatasync(t);
      ::close(t);
      (void)::rename(temp.c_str(), manifest_path_.c_str());
      for (Entry& e : batch) core::detail::wake(e.waiter);
      batch.clear();
    }
    ::close(fd);
  }

  std::filesystem::path dir_;
  std::string live_path_;
  std::string manifest_path_;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::vector<Entry> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// A record line of the usual size (the real ones are about 600 bytes).
std::string minimal_record_line(std::string_view request_id, std::string_view result) {
  return fmt::format(
      R"({{"version":1,"event_id":"{}","request_id":"{}","timestamp":"2026-12-17T00:00:00.000000Z",)"
      R"("actor":{{"sub":"password:operator","email":"operator@localhost","provider":"password"}},)"
      R"("action":"mcp.read","target":"mcp","result":"{}","source":"api","before_digest":null,)"
      R"("after_digest":"sha256:{}","prev_hash":"{}","record_hash":)",
      core::uuid_v4(), request_id, result, std::string(64, 'a'), std::string(64, 'b'));
}

constexpr std::string_view kPendingReply = R"({"schema_version":"mcp_oauth_flow_v1","status":"pending"})";

// One GET on a connection kept per worker thread (each thread runs its own
// io_context); the reply's status line and Content-Length body read whole.
// True for a 2xx reply.
asio::awaitable<bool> bare_exchange(std::uint16_t port, std::string target) {
  using asio::ip::tcp;
  // Never destroyed: the sockets would outlive their io_context at exit.
  thread_local auto* idle = new std::vector<std::unique_ptr<tcp::socket>>();
  std::unique_ptr<tcp::socket> socket;
  try {
    if (!idle->empty()) {
      socket = std::move(idle->back());
      idle->pop_back();
    } else {
      socket = std::make_unique<tcp::socket>(co_await asio::this_coro::executor);
      co_await socket->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
      socket->set_option(tcp::no_delay(true));
    }
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
    co_await asio::async_write(*socket, asio::buffer(request), asio::use_awaitable);
    std::string in;
    std::size_t head =
        co_await asio::async_read_until(*socket, asio::dynamic_buffer(in), "\r\n\r\n", asio::use_awaitable);
    std::size_t length = 0;
    for (std::string_view name : {"Content-Length: ", "content-length: "}) {
      if (auto at = in.find(name); at != std::string::npos && at < head)
        length = std::stoul(in.substr(at + name.size()));
    }
    if (in.size() < head + length) {
      co_await asio::async_read(*socket, asio::dynamic_buffer(in), asio::transfer_exactly(head + length - in.size()),
                                asio::use_awaitable);
    }
    const bool ok = in.size() > 9 && in[9] == '2';
    idle->push_back(std::move(socket));
    co_return ok;
  } catch (const std::exception&) {
    co_return false;
  }
}

// The floor routes (see the top of the file), behind the layers of the main
// router: authentication, the CSRF check and the security audit layer.
http::Router floor_routes(const api::ApplicationConfig& config, std::shared_ptr<const mcp::McpOauthHttpClient> client,
                          const std::string& registry, const std::string& gateway_url,
                          std::shared_ptr<MinimalCommitter> committer) {
  auto directory = std::make_shared<const mcp::McpOauthGatewayDirectory>(
      mcp::McpOauthGatewayDirectory{registry, api::gateway_token_source(api::read_gateway_tokens(
                                                           core::process_env(), api::process_environment_names()))});
  http::Router floor;
  floor.get("/api/mcp/floor/ledger", [](http::Request& request) -> asio::awaitable<http::Reply> {
    mcp::record_mcp_oauth_audit_object(request.extension<audit::SecurityAuditContext>(), "edge", "work", "srv",
                                       "backend", "pending");
    co_return http::json_reply(std::string(kPendingReply));
  });
  floor.get("/api/mcp/floor/registry", [directory](http::Request& request) -> asio::awaitable<http::Reply> {
    auto token = co_await core::blocking([directory] { return mcp::find_gateway_connection(*directory, "edge"); });
    (void)token;
    mcp::record_mcp_oauth_audit_object(request.extension<audit::SecurityAuditContext>(), "edge", "work", "srv",
                                       "backend", "pending");
    co_return http::json_reply(std::string(kPendingReply));
  });
  floor.get("/floor/gateway", [directory, client, gateway_url](http::Request&) -> asio::awaitable<http::Reply> {
    auto token = co_await core::blocking([directory] { return mcp::find_gateway_connection(*directory, "edge"); });
    mcp::McpOauthHttpRequest poll;
    poll.base_url = gateway_url;
    poll.path = "/api/mcp/oauth/status";
    poll.query = {{"profile", "work"}, {"server", "srv"}, {"flow_id", "gw-1"}};
    poll.bearer_token = std::move(token);
    auto body = mcp::classify_mcp_oauth_reply(co_await client->send(std::move(poll)));
    if (!body || !mcp::parse_status_envelope(*body)) co_return http::error_response(502, "gateway");
    co_return http::json_reply(std::string(kPendingReply));
  });
  const auto port = static_cast<std::uint16_t>(std::stoi(gateway_url.substr(gateway_url.rfind(':') + 1)));
  const std::string target = "/api/mcp/oauth/status?profile=work&server=srv&flow_id=gw-1";
  floor.get("/floor/exchange", [port, target](http::Request&) -> asio::awaitable<http::Reply> {
    if (!co_await bare_exchange(port, target)) co_return http::error_response(502, "gateway");
    co_return http::json_reply(std::string(kPendingReply));
  });
  floor.get("/api/mcp/floor/all", [directory, port, target](http::Request& request) -> asio::awaitable<http::Reply> {
    auto token = mcp::find_gateway_connection(*directory, "edge");
    (void)token;
    if (!co_await bare_exchange(port, target)) co_return http::error_response(502, "gateway");
    mcp::record_mcp_oauth_audit_object(request.extension<audit::SecurityAuditContext>(), "edge", "work", "srv",
                                       "backend", "pending");
    co_return http::json_reply(std::string(kPendingReply));
  });
  floor.get("/floor/committer", [committer, port, target](http::Request&) -> asio::awaitable<http::Reply> {
    const std::string request_id = core::uuid_v4();
    co_await committer->append(minimal_record_line(request_id, "read"));
    if (!co_await bare_exchange(port, target)) co_return http::error_response(502, "gateway");
    co_await committer->append(minimal_record_line(request_id, "succeeded"));
    co_return http::json_reply(std::string(kPendingReply));
  });
  floor.route_layer(config.security_audit_layer);
  floor.route_layer(auth::csrf_guard(config.auth));
  floor.route_layer(auth::authenticate_request(config.auth));
  return floor;
}

int serve(std::uint16_t port, const std::string& home, const std::string& gateway_url) {
  auto layout = ombrel::api::resolve_layout(core::process_env());
  if (!layout) {
    std::fprintf(stderr, "bench_mcp_oauth_status: %s\n", layout.error().message.c_str());
    return 1;
  }
  const std::string registry = (std::filesystem::path(home) / "connections.json").string();
  std::ofstream(registry) << nlohmann::json{
      {"connections", {{{"id", "edge"}, {"kind", "remote"}, {"url", gateway_url}}}}}.dump();

  auth::AuthConfig auth_config;
  auth_config.mode = auth::AuthMode::Password;
  auth_config.public_url = "http://localhost:" + std::to_string(port);
  auth_config.trusted_origins = {auth_config.public_url};
  auth_config.session_secret = std::string(kSecret);
  auth_config.auth_log_path = std::filesystem::path(home) / "auth.log";

  auto service_config = std::make_shared<api::ServiceConfig>();
  service_config->layout = std::make_shared<const tovrin::Layout>(std::move(*layout));
  service_config->data_dir = home;
  service_config->gateway_registry_path = registry;
  api::ApplicationConfig config;
  config.auth = std::make_shared<auth::AuthState>(std::move(auth_config), core::real_clock());
  auto store = std::make_shared<store::StoreService>(core::real_service_context(nullptr, 1), store::make_store_handle(store::default_app_store()), std::string());
  const auto ledger_path = api::resolve_security_audit_log_path(core::process_env(), home);
  auto committer = std::make_shared<MinimalCommitter>(ledger_path.parent_path());
  // The server's own modules, as start-up builds them.
  const core::ServiceContext context = core::real_service_context(nullptr, std::thread::hardware_concurrency());
  const http::ModuleContext modules_context{context, {}};
  auto audit = audit::audit_module(modules_context, audit::AuditSettings{ledger_path, tovrin::activity_log_in(home)});
  if (!audit) {
    std::fprintf(stderr, "bench_mcp_oauth_status: %s\n", audit.error().text().c_str());
    return 1;
  }
  config.security_audit_layer = audit::security_audit_middleware(audit->service);
  auto client = mcp::make_mcp_oauth_http_client();
  if (!client) return 1;
  std::shared_ptr<const mcp::McpOauthHttpClient> oauth_http = std::move(*client);
  auto flows = std::make_shared<mcp::McpOauthFlowTable>();
  config.dist_dir = home;
  config.port = port;
  auto tovrin = tovrin::tovrin_module(
      modules_context, tovrin::PlatformConfig{service_config->layout, service_config->data_dir, registry, {}});
  auto mcp = mcp::mcp_module(
      modules_context, tovrin.service, api::read_mcp_settings(core::process_env()), 1.0,
      mcp::McpOauthParts{flows, oauth_http,
                         mcp::McpOauthGatewayDirectory{registry, api::gateway_token_source(api::read_gateway_tokens(
                                                                     core::process_env(), api::process_environment_names()))},
                         config.auth->config.public_url});
  api::ModuleTable modules;
  modules.add(api::web_module(modules_context, api::WebSettings{home, store->store(), config.auth, home}));
  modules.add(auth::auth_module(config.auth, {}, {}).module);
  modules.add(std::move(audit->module));
  modules.add(std::move(mcp.module));

  auto cookie = operator_cookie();
  auto query = add_pending_flow(*flows, gateway_url);
  if (!cookie || !query) return 1;
  http::Router app = api::build_application(config, modules);
  app.merge(floor_routes(config, oauth_http, registry, gateway_url, committer));
  return bench::serve_until_signal("bench_mcp_oauth_status", std::move(app), port,
                                   [&](std::uint16_t bound, std::size_t threads) {
                                     std::printf("%s=%s\n", std::string(auth::kSessionCookie).c_str(), cookie->c_str());
                                     std::printf("%s\n", query->c_str());
                                     std::printf("listening on 127.0.0.1:%u with %zu worker threads\n", bound, threads);
                                   });
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string home = ".";
  std::string gateway;
  bool gateway_mode = false;
  bool serve_mode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    if (key == "--gateway" && (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--"))) {
      gateway_mode = true;
    } else if (key == "--serve") {
      serve_mode = true;
    } else if (i + 1 < argc) {
      if (key == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
      if (key == "--home") home = argv[i + 1];
      if (key == "--gateway") gateway = argv[i + 1];
      ++i;
    }
  }
  if (gateway_mode) return serve_gateway(port);
  if (serve_mode && !gateway.empty()) return serve(port, home, gateway);
  std::fprintf(stderr, "usage: %s --gateway --port P | --serve --port P --home DIR --gateway URL\n", argv[0]);
  return 2;
}
