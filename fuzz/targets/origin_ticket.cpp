// The Origin/Referer guards and the voice transport ticket in the WebSocket
// subprotocol header. The input's lines are the Origin, the Referer and the
// subprotocol header values (a header whose line is missing is not sent);
// "{T}" in the subprotocol line stands for the ticket issued for the call.
// Beyond "no crash" it checks that
// - a guard admits a request only for an origin of its allowed set, taken
//   from the Origin header, or from the Referer when no Origin was sent;
// - the ticket admits the upgrade exactly when the first ticket entry of
//   the header is the issued ticket and the Origin is the app's, and the
//   inner layers then see the header without any ticket entry;
// - a bearer token is visible ASCII and trimmed.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/guard/guards.hpp"
#include "auth/guard/middleware.hpp"
#include "auth/pairing/pairing.hpp"
#include "auth/state.hpp"
#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "http/error_status.hpp"
#include "http/request.hpp"
#include "http/url/whatwg_url.hpp"

namespace {

using namespace ombrel;

constexpr std::string_view kDevice = "om_mob_fuzzdevice0123456789";
constexpr std::string_view kTransportPath = "/api/voice/transport";

struct Fixture {
  std::shared_ptr<auth::AuthState> state;
  auth::CredentialChecker checker;

  Fixture() {
    const auto dir = std::filesystem::temp_directory_path() / ("ombrel-fuzz-origin-" + std::to_string(::getpid()));
    auth::AuthConfig config;
    config.mode = auth::AuthMode::Password;
    config.public_url = "http://localhost:8080";
    config.trusted_origins = {"http://localhost:8080", "ombrel://app", "https://ombrel.localhost"};
    config.same_origin_extra = {"https://deploy.example.com"};
    config.allowed_emails = {"operator"};
    config.session_secret = "fuzz-secret-fuzz-secret-fuzz-secret";
    config.auth_log_path = dir / "auth.log";
    state = std::make_shared<auth::AuthState>(std::move(config), core::real_clock());
    state->pairing = auth::load_mobile_tokens(dir, core::real_clock());
    auth::MobileTokenRecord record;
    record.token = std::string(kDevice);
    record.client_name = "phone";
    state->pairing->insert_token(record.token, record);
    checker = auth::mobile_credential_checker(*state);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::vector<std::string_view> entries(std::string_view header) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = header.find(',');
    out.push_back(core::trim(header.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    header.remove_prefix(comma + 1);
  }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The origin a guard decides on: the Origin header when one was sent,
// otherwise the Referer's.
void check_guards(const std::optional<std::string>& origin, const std::optional<std::string>& referer) {
  const auth::AuthConfig& config = fixture().state->config;
  http::Headers headers;
  if (origin) headers.add("origin", *origin);
  if (referer) headers.add("referer", *referer);
  const http::OriginSet allowed = auth::same_origin_allowed_origins(config);

  if (auth::require_same_origin(config, headers, "Fuzz request")) {
    const bool by_origin = origin && auth::is_visible_ascii(*origin) && !core::trim(*origin).empty();
    const std::string chosen = by_origin ? *origin : referer.value_or("");
    const std::string_view value = core::trim(chosen);
    if (!(by_origin && value == http::kAppOrigin)) {
      const auto normalized = http::normalize_origin(value);
      FUZZ_CHECK(normalized && allowed.contains(*normalized));
      FUZZ_CHECK(*normalized != http::kAppOrigin);
    }
  } else {
    FUZZ_CHECK(http::common_error_statuses.status(auth::require_same_origin(config, headers, "Fuzz request").error().code) == 403);
  }
  if (auth::check_request_origin(config, headers)) {
    const std::string& value = origin ? *origin : *referer;
    const auto normalized = http::normalize_origin(value);
    FUZZ_CHECK(normalized && config.trusted_origins.contains(*normalized));
  }
}

void check_ticket(const std::optional<std::string>& origin, const std::optional<std::string>& protocols) {
  Fixture& f = fixture();
  const auto ticket = f.state->pairing->issue_ticket(std::string(kDevice), std::string(kTransportPath));
  FUZZ_CHECK(ticket.has_value());
  const std::string presented = std::string(auth::kMobileAuthProtocolPrefix) + *ticket;

  http::Request request("GET", std::string(kTransportPath));
  request.set_route(kTransportPath, {}, &auth::kVoiceTransportRouteTraits);
  if (origin) request.headers.add("origin", *origin);
  std::optional<std::string> header;
  if (protocols) {
    header = replace_all(*protocols, "{T}", presented);
    request.headers.add("sec-websocket-protocol", *header);
  }

  std::optional<auth::AuthSession> session;
  boost::asio::io_context context;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { session = co_await f.checker(request); }, boost::asio::detached);
  context.run();

  bool expected = false;
  if (origin && header && auth::is_trusted_app_origin(request.headers) && auth::is_visible_ascii(*header)) {
    for (std::string_view entry : entries(*header)) {
      if (entry.starts_with(auth::kMobileAuthProtocolPrefix)) {
        expected = entry == presented;
        break;
      }
    }
  }
  FUZZ_CHECK(session.has_value() == expected);
  if (session) {
    for (std::string_view entry : entries(request.headers.get("sec-websocket-protocol").value_or(""))) {
      FUZZ_CHECK(!entry.starts_with(auth::kMobileAuthProtocolPrefix));
    }
  }
  // A ticket is spent once: whatever the request did, none is left to take.
  (void)f.state->pairing->take_ticket(*ticket);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  std::vector<std::string> lines;
  std::string_view text = fuzz::as_text(data, size);
  for (;;) {
    const auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos || lines.size() == 3) break;
    text.remove_prefix(nl + 1);
  }
  auto line = [&](std::size_t i) { return i < lines.size() ? std::optional<std::string>(lines[i]) : std::nullopt; };

  check_guards(line(0), line(1));
  check_ticket(line(0), line(2));

  const std::optional<std::string> authorization = line(0);
  const auto token = auth::bearer_token(authorization ? std::optional<std::string_view>(*authorization) : std::nullopt);
  if (token) {
    FUZZ_CHECK(auth::is_visible_ascii(*token));
    FUZZ_CHECK(core::trim(*token) == *token);
  }
  return 0;
}
