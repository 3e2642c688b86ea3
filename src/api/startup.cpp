#include "api/startup.hpp"

#include "api/settings/tovrin_settings.hpp"
#include "api/settings/voice_settings.hpp"
#include "approvals/approvers.hpp"
#include "api/settings/terminals_settings.hpp"
#include "chat/launch/launch.hpp"
#include "chat/finish/finish.hpp"
#include "core/env/env.hpp"
#include "core/text/text.hpp"
#include "fleet/deploy/deploy.hpp"
#include "store/paths.hpp"
#include "store/places.hpp"
#include "tovrin/gateways/gateways.hpp"
#include "tovrin/layout.hpp"

#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrel::api {

namespace {

bool stat_follow(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

std::optional<std::string> canonical(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool lexically_equal(std::string_view a, std::string_view b) {
  bool a_root = !a.empty() && a.front() == '/';
  bool b_root = !b.empty() && b.front() == '/';
  return a_root == b_root && store::path_components(a) == store::path_components(b);
}

}  // namespace

bool same_directory(std::string_view a, std::string_view b) {
  if (lexically_equal(a, b)) return true;
  std::string sa(a), sb(b);
  struct stat st{};
  if (!stat_follow(sa, &st) || !stat_follow(sb, &st)) return false;
  auto ca = canonical(sa);
  auto cb = canonical(sb);
  if (ca.has_value() != cb.has_value()) return false;
  if (!ca) return true;
  return lexically_equal(*ca, *cb);
}

core::Result<std::string> required_absolute_dir_env(const char* name) {
  auto value = core::env_raw(name);
  if (!value) return core::fail(std::string(name) + " is required for the separate web service");
  if (value->empty() || value->front() != '/') return core::fail(std::string(name) + " must be an absolute path");
  return *value;
}

core::Result<ServiceConfig> check_startup_environment() {
  auto home = core::env_raw("HOME");
  if (!home) return core::fail("HOME is required for the separate web service");
  if (home->empty() || home->front() != '/') return core::fail("HOME must be an absolute path");

  const std::string agent_root = tovrin::platform_root_in(*home);

  auto tovrin_home = core::env_raw("TOVRIN_HOME");
  if (tovrin_home && !same_directory(*tovrin_home, agent_root)) {
    return core::fail("TOVRIN_HOME must resolve to HOME/.tovrin for the standalone service");
  }

  auto owner_broker_config = core::env_raw("TVO_OWNER_BROKER_CONFIG");
  const bool owner_broker = owner_broker_config.has_value();
  if (!owner_broker) {
    struct stat st{};
    if (stat_follow(store::store_file(tovrin::private_data_dir_in(*home)), &st)) {
      return core::fail(
          "this HOME has an existing private Ombrel store; use a separate OS account for the public companion");
    }
  }

  // The deploy routes' own reading of the switch: the service starts only
  // when they would be off.
  if (fleet::deploy_endpoint_enabled(core::env_raw("OMBREL_DEPLOY_ENDPOINT_ENABLED"))) {
    return core::fail("the private deploy endpoint cannot run in the public companion service");
  }

  auto data = required_absolute_dir_env("OMBREL_DATA_DIR");
  if (!data) return std::unexpected(data.error());
  auto dist = required_absolute_dir_env("OMBREL_DIST_DIR");
  if (!dist) return std::unexpected(dist.error());

  if (!owner_broker) {
    auto account_home = core::resolve_home_dir(home);
    if (!account_home) return std::unexpected(account_home.error());
    std::string private_data = tovrin::private_data_dir_in(*account_home);
    if (same_directory(*data, private_data)) {
      return core::fail("OMBREL_DATA_DIR must not be the private Ombrel data directory");
    }
  }

  struct stat index{};
  if (!stat_follow(store::join_path(*dist, "index.html"), &index) || !S_ISREG(index.st_mode)) {
    return core::fail("OMBREL_DIST_DIR must contain the built web index.html");
  }
  ServiceConfig config;
  config.home = std::move(*home);
  config.store_path = store::store_file(*data);
  config.data_dir = std::move(*data);
  config.dist_dir = std::move(*dist);
  config.owner_broker = owner_broker;
  config.account_broker_config = core::env_raw("TVO_ACCOUNT_BROKER_CONFIG");
  config.owner_broker_config = std::move(owner_broker_config);
  config.tovrin_home = std::move(tovrin_home);
  config.duration_scale = core::test_duration_scale();
  return config;
}

core::Result<void> resolve_service_settings(ServiceConfig& config, const core::EnvLookup& env) {
  auto layout = resolve_layout(env);
  if (!layout) return std::unexpected(layout.error());
  config.layout = std::make_shared<const tovrin::Layout>(std::move(*layout));
  config.gateway_registry_path = read_gateway_registry_path(env, *config.layout);
  config.live_voice_feature = live_voice_feature_enabled(env);
  config.nominatim_url = nominatim_url_setting(env);
  config.chat_service_transport = chat::service_transport_selected(env("OMBREL_CHAT_TRANSPORT"));
  auto turns = chat::max_agent_turns_setting(env("OMBREL_MAX_AGENT_TURNS"));
  if (!turns) return std::unexpected(turns.error());
  config.max_agent_turns = *turns;
  config.approval_allowed_emails = approvals::parse_approver_allowlist(env("OMBREL_APPROVAL_ALLOWED_EMAILS"));
  config.terminal_tabs_path = terminal_tabs_path(env, config.data_dir);
  return {};
}

std::uint16_t choose_api_port() {
  auto value = core::env_raw("OMBREL_API_PORT");
  if (!value) return kDefaultApiPort;
  std::string_view text(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultApiPort;
  unsigned long port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultApiPort;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return kDefaultApiPort;
  }
  return static_cast<std::uint16_t>(port);
}

PortReservation::PortReservation(PortReservation&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

PortReservation& PortReservation::operator=(PortReservation&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

PortReservation::~PortReservation() { release(); }

void PortReservation::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::optional<PortReservation> PortReservation::on(const std::string& host) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address); ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
             ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  PortReservation held(fd, 0);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  held.port_ = ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                                                  : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return held;
}

}  // namespace ombrel::api
