#include "api/settings_routes.hpp"

#include "auth/guards.hpp"
#include "core/blocking.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "json/body.hpp"
#include "records/exposure.hpp"
#include "store/paths.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>

namespace ombrel::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A theme file is a few kilobytes; this only keeps a stray huge file from
// being pulled into memory.
constexpr std::size_t kThemeFileLimit = 64 * 1024 * 1024;

http::Reply body_rejection_reply(const json::BodyRejection& rejection) {
  return http::text_reply(static_cast<std::uint16_t>(rejection.status), rejection.body);
}

bool all_digits(std::string_view s, bool hex = false) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

// A plain YAML scalar under the core schema: null, booleans, integers and
// floats; anything else is text.
std::optional<nlohmann::json> plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nlohmann::json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return nlohmann::json(true);
  if (s == "false" || s == "False" || s == "FALSE") return nlohmann::json(false);
  std::string_view body = s;
  const bool negative = body.front() == '-';
  if (body.front() == '-' || body.front() == '+') body.remove_prefix(1);
  if (all_digits(body)) {
    try {
      if (negative) return nlohmann::json(std::stoll(s));
      return nlohmann::json(std::stoull(std::string(body)));
    } catch (const std::out_of_range&) {
      return nlohmann::json(std::stod(s));
    }
  }
  if (s.starts_with("0x") && all_digits(std::string_view(s).substr(2), true)) {
    try {
      return nlohmann::json(std::stoull(s.substr(2), nullptr, 16));
    } catch (const std::out_of_range&) {
      return std::nullopt;
    }
  }
  if (s.starts_with("0o") && all_digits(std::string_view(s).substr(2))) {
    try {
      return nlohmann::json(std::stoull(s.substr(2), nullptr, 8));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const std::string lower = core::ascii_lower(body);
  if (lower == ".inf" || lower == ".nan") return std::nullopt;
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits > 0 && (int_digits > 0 || frac_digits > 0)) {
    bool ok = true;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
      ok = exp_digits > 0;
    }
    if (ok && i == body.size()) {
      const double v = std::strtod(s.c_str(), nullptr);
      if (!std::isfinite(v)) return std::nullopt;
      return nlohmann::json(v);
    }
  }
  return nlohmann::json(s);
}

std::optional<nlohmann::json> convert(const YAML::Node& node, int depth) {
  if (depth > 128) return std::nullopt;
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nlohmann::json(nullptr);
    case YAML::NodeType::Scalar:
      // A quoted or explicitly tagged scalar is text; only plain ones are
      // resolved.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return nlohmann::json(node.Scalar());
      return plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const YAML::Node& item : node) {
        auto v = convert(item, depth + 1);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) return std::nullopt;
        auto v = convert(entry.second, depth + 1);
        if (!v) return std::nullopt;
        out[entry.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return std::nullopt;
}

// The text after the last ".", none for ".." and for a name whose only dot
// is its first character.
std::optional<std::string> extension_of(const std::string& name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::optional<nlohmann::json> yaml_to_json(std::string_view text) {
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    if (documents.size() != 1) return std::nullopt;
    return convert(documents.front(), 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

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
    co_return http::error_response(same.error());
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
      value = yaml_to_json(*text);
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

asio::awaitable<http::Reply> get_runtime_themes() {
  nlohmann::json body = co_await core::blocking([] {
    return runtime_themes(fs::path(store::home_dir()) / ".tovrin" / "om-themes");
  });
  std::string text;
  json::Writer(text).value(body);
  co_return http::json_reply(std::move(text));
}

void register_settings_routes(http::Router& router, store::StoreHandle store, std::shared_ptr<auth::AuthState> auth) {
  router.get("/api/config", [store](http::Request&) { return get_config(store); });
  router.post("/api/settings/remote/test",
              [auth](http::Request& request) { return test_remote_settings(auth, request); });
  router.get("/api/themes/runtime", [](http::Request&) { return get_runtime_themes(); });
}

}  // namespace ombrel::api
