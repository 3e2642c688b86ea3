// Two uses:
//   bench_approvals                   micro-benchmarks: one principal's listing
//                                     out of a full registry, and its record
//                                     form
//   bench_approvals --serve --port P --home DIR
//                                     the application as the service assembles
//                                     it (layers, password sessions, the
//                                     approval routes) over a registry of
//                                     10,000 approvals of 100 principals, for
//                                     bench/approvals.sh to load with wrk. It
//                                     prints the session cookie of the
//                                     principal that owns 100 of them (an
//                                     approver) on its first line. Ends on
//                                     SIGINT/SIGTERM.

#include "api/application.hpp"
#include "approvals/registry.hpp"
#include "api/modules.hpp"
#include "approvals/module.hpp"
#include "auth/module.hpp"
#include "runs/module.hpp"
#include "auth/sessions/session.hpp"
#include "auth/state.hpp"
#include "core/service_context.hpp"
#include "json/codec.hpp"
#include "redaction/json_redaction.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "serve.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace ombrel;

constexpr std::size_t kPrincipals = 100;
constexpr std::size_t kPerPrincipal = 100;
constexpr std::string_view kSecret = "bench-session-secret-of-32-bytes";
constexpr std::string_view kApproverEmail = "ops@example.com";

std::string principal_name(std::size_t i) { return i == 0 ? "password:ops" : "password:p" + std::to_string(i); }

// 10,000 pending approvals, 100 for each principal, created a second apart
// in an order that interleaves the principals.
void fill_registry(approvals::Registry& registry) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (std::size_t n = 0; n < kPrincipals * kPerPrincipal; ++n) {
    const std::size_t owner = n % kPrincipals;
    approvals::ApprovalEntry entry;
    auto& r = entry.record;
    r.approval_id = "ap-" + std::to_string(n);
    r.profile = "default";
    r.session_id = "session-" + std::to_string(owner);
    r.run_id = "run-" + std::to_string(n / 10);
    r.child_pid = 4242;
    r.label = "Run shell command";
    r.description = "terminal: rm -rf build/output-" + std::to_string(n);
    r.choices = {"approve", "deny"};
    r.created_at = core::DateTime::from_time_point(now - std::chrono::seconds(n));
    r.expires_at = core::DateTime::from_time_point(now + std::chrono::hours(24));
    r.approval_class = "shell";
    entry.binding = {r.profile, r.session_id, r.run_id, principal_name(owner), r.child_pid};
    (void)approvals::insert_approval(registry, std::move(entry));
  }
}

std::shared_ptr<approvals::Registry> full_registry() {
  auto registry = std::make_shared<approvals::Registry>(ombrel::core::real_clock());
  fill_registry(*registry);
  return registry;
}

int serve(std::uint16_t port, const std::string& home) {
  auth::AuthConfig auth_config;
  auth_config.mode = auth::AuthMode::Password;
  auth_config.public_url = "http://localhost:" + std::to_string(port);
  auth_config.trusted_origins = {auth_config.public_url};
  auth_config.session_secret = std::string(kSecret);
  auth_config.auth_log_path = std::filesystem::path(home) / "auth.log";

  auto service_config = std::make_shared<api::ServiceConfig>();
  service_config->approval_allowed_emails = {std::string(kApproverEmail)};
  api::ApplicationConfig config;
  config.auth = std::make_shared<auth::AuthState>(std::move(auth_config), core::real_clock());
  auto store = std::make_shared<store::StoreService>(core::real_service_context(nullptr, 1), store::make_store_handle(store::default_app_store()), std::string());
  config.dist_dir = home;
  config.port = port;
  // The server's own modules, as start-up builds them.
  const core::ServiceContext context = core::real_service_context(nullptr, std::thread::hardware_concurrency());
  const http::ModuleContext modules_context{context, {}};
  approvals::ApprovalsSettings approvals_settings;
  approvals_settings.approvers.allowed_emails = service_config->approval_allowed_emails;
  auto approvals = approvals::approvals_module(modules_context, std::move(approvals_settings), config.auth,
                                               runs::runs_module(store).service);
  fill_registry(*approvals.service->registry());
  api::ModuleTable modules;
  modules.add(api::web_module(modules_context, api::WebSettings{home, store->store(), config.auth, home}));
  modules.add(auth::auth_module(config.auth, {}, {}).module);
  modules.add(std::move(approvals.module));

  auth::SignedSession session;
  session.sub = principal_name(0);
  session.email = std::string(kApproverEmail);
  session.provider = "password";
  session.iat = auth::unix_seconds(std::chrono::system_clock::now());
  session.exp = session.iat + 86400;
  auto cookie = auth::sign_session_cookie(kSecret, session);
  if (!cookie) return 1;
  return bench::serve_until_signal("bench_approvals", api::build_application(config, modules), port,
                                   [&cookie](std::uint16_t bound, std::size_t threads) {
                                     std::printf("%s=%s\n", std::string(auth::kSessionCookie).c_str(), cookie->c_str());
                                     std::printf("listening on 127.0.0.1:%u with %zu worker threads\n", bound, threads);
                                   });
}

void BM_ListOneOfAHundredPrincipals(benchmark::State& state) {
  auto registry = full_registry();
  for (auto _ : state) benchmark::DoNotOptimize(approvals::list_approvals(*registry, principal_name(7)));
}
BENCHMARK(BM_ListOneOfAHundredPrincipals);

void BM_RecordFormOfAHundred(benchmark::State& state) {
  auto registry = full_registry();
  const auto records = approvals::list_approvals(*registry, principal_name(7));
  for (auto _ : state) benchmark::DoNotOptimize(json::to_text(records));
}
BENCHMARK(BM_RecordFormOfAHundred);

void BM_BoundaryOverAHundred(benchmark::State& state) {
  auto registry = full_registry();
  const std::string text = json::to_text(approvals::list_approvals(*registry, principal_name(7)));
  for (auto _ : state) benchmark::DoNotOptimize(redaction::sanitize_json_text_for_display(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoundaryOverAHundred);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--serve") {
    std::uint16_t port = 0;
    std::string home = ".";
    for (int i = 2; i + 1 < argc; i += 2) {
      std::string_view key = argv[i];
      if (key == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
      if (key == "--home") home = argv[i + 1];
    }
    return serve(port, home);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
