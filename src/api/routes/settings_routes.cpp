#include "api/routes/settings_routes.hpp"

#include <nlohmann/json.hpp>

#include "auth/guard/guards.hpp"
#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "http/client/client.hpp"
#include "http/error_status.hpp"
#include "json/body.hpp"
#include "json/yaml.hpp"
#include "records/auth/exposure.hpp"
#include "store/app_store.hpp"
#include "tovrin/layout.hpp"


namespace ombrel::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A theme file is a few kilobytes; this only keeps a stray huge file from
// being pulled into memory.
constexpr std::size_t kThemeFileLimit = 64 * 1024 * 1024;

using http::body_rejection_reply;

// The text after the last ".", none for ".." and for a name whose only dot
// is its first character.
std::optional<std::string> extension_of(const std::string& name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

asio::awaitable<http::Reply> get_config(store::StoreHandle store) {
  records::AppConfig config;
  {
    auto locked = co_await store->read();
    config = locked->config;
  }
  co_return http::json_reply(json::to_text(config));
}

asio::awaitable<http::Reply> test_remote_settings(std::shared_ptr<auth::AuthState> auth, http::Request& request,
                                                  std::chrono::milliseconds timeout) {
  if (auto body = http::read_body(request); !body) co_return std::move(body.error());
  auto payload = json::read_json_body<records::RemoteSettingsTestPayload>(request.headers.get("content-type"),
                                                                          request.body);
  if (!payload) co_return body_rejection_reply(payload.error());
  if (auto same = auth::require_same_origin(auth->config, request.headers, "Remote backend test"); !same) {
    co_return http::common_error_statuses.reply(same.error());
  }
  std::string_view base = core::trim(payload->url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty() || !(base.starts_with("http://") || base.starts_with("https://"))) {
    co_return http::error_response(400, "Remote backend URL must start with http:// or https://");
  }
  const std::string probe = std::string(base) + "/health";

  http::ClientRequest outgoing;
  outgoing.url = probe;
  if (payload->token) {
    const std::string_view token = core::trim(*payload->token);
    if (!token.empty()) outgoing.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  }
  http::ClientOptions options;
  options.connect_timeout = timeout;
  options.total_timeout = timeout;
  options.stop_after_head = true;
  auto response = co_await http::fetch(std::move(outgoing), options);
  if (!response) co_return http::error_response(502, "Remote backend test failed: " + response.error().message);

  const bool ok = response->status >= 200 && response->status <= 299;
  nlohmann::json reply = nlohmann::json::object();
  reply["ok"] = ok;
  reply["status"] = response->status;
  reply["url"] = probe;
  reply["message"] =
      ok ? "Remote backend health check passed." : "Remote backend responded but did not pass health check.";
  std::string text;
  json::Writer(text).value(reply);
  co_return http::json_reply(std::move(text));
}

nlohmann::json runtime_themes(const fs::path& dir) {
  nlohmann::json themes = nlohmann::json::array();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return nlohmann::json{{"themes", std::move(themes)}};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const auto ext = extension_of(path.filename().native());
    if (!ext || (*ext != "json" && *ext != "yml" && *ext != "yaml")) continue;
    auto text = core::read_file(path, kThemeFileLimit);
    if (!text || !core::is_valid_utf8(*text)) continue;
    std::optional<nlohmann::json> value;
    if (*ext == "json") {
      if (auto parsed = json::parse(*text)) value = std::move(*parsed);
    } else {
      value = json::yaml_to_json(*text);
    }
    if (!value) continue;
    if (value->is_object()) {
      (*value)["_source"] = core::utf8_lossy(path.stem().native());
      themes.push_back(std::move(*value));
    } else if (value->is_array()) {
      for (auto& element : *value) themes.push_back(std::move(element));
    } else {
      themes.push_back(std::move(*value));
    }
    if (ec) break;
  }
  return nlohmann::json{{"themes", std::move(themes)}};
}

asio::awaitable<http::Reply> get_runtime_themes(std::string home, core::BlockingPool& pool) {
  nlohmann::json body = co_await core::blocking(pool, [&home] {
    return runtime_themes(tovrin::ProfileHome(tovrin::platform_root_in(home)).themes_dir());
  });
  std::string text;
  json::Writer(text).value(body);
  co_return http::json_reply(std::move(text));
}

void register_settings_routes(http::Router& router, store::StoreHandle store, std::shared_ptr<auth::AuthState> auth,
                              std::string home, const core::ServiceContext& context) {
  http::RouteTraits relayed;
  relayed.in_owner_broker_set = true;
  router.get("/api/config", [store](http::Request&) { return get_config(store); }, relayed);
  router.post("/api/settings/remote/test",
              [auth](http::Request& request) { return test_remote_settings(auth, request); });
  router.get("/api/themes/runtime", [home = std::move(home), &pool = context.blocking](http::Request&) {
    return get_runtime_themes(home, pool);
  });
}

}  // namespace ombrel::api
