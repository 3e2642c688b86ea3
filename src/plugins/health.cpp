#include "plugins/health.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>

#include "core/runtime/background.hpp"
#include "plugins/doctor/doctor_report.hpp"
#include "plugins/doctor/doctor_run.hpp"
#include "plugins/service.hpp"

namespace ombrel::plugins {

namespace asio = boost::asio;

namespace {

bool is_stale(const records::PluginHealthReport& report, const std::string& now_text) {
  return report.diagnostic_code == kDiagnosticOk && !(now_text < report.stale_at);
}

}  // namespace

asio::awaitable<records::PluginHealthReport> run_plugin_health(std::shared_ptr<PluginsService> service, bool force) {
  const auto now = service->clock().wall_now();
  const std::uint64_t now_secs = unix_seconds(now);
  const std::string now_text = report_time_text(now);
  std::optional<records::PluginHealthReport> cached = service->cached_health_report();
  const bool stale = cached && is_stale(*cached, now_text);
  const std::uint64_t last = service->health_last_run_secs();
  const std::uint64_t since = now_secs > last ? now_secs - last : 0;
  const bool interval_passed =
      static_cast<double>(since) >= static_cast<double>(kHealthRefreshInterval.count()) * service->duration_scale();
  if (!cached || stale || force || interval_passed) {
    bool idle = false;
    if (service->health_refresh_in_progress().compare_exchange_strong(idle, true)) {
      try {
        core::spawn_background(co_await asio::this_coro::executor, "plugin doctor",
                               [service, force] { return run_plugin_doctor(service, force); });
      } catch (...) {
        service->end_health_run();
      }
    }
  }
  records::PluginHealthReport reply = cached ? std::move(*cached) : placeholder_report(now);
  if (cached && stale) reply.status = records::PluginHealthStatus::stale;
  reply.refresh_in_progress = service->health_refresh_in_progress().load();
  co_return reply;
}

}  // namespace ombrel::plugins
