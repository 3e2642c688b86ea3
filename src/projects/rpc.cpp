#include "projects/rpc.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>
#include <variant>

#include "http/client/client.hpp"
#include "http/client/loopback.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"

namespace ombrel::projects {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::json;

namespace {

using CallResult = std::expected<Json, ProjectsFailure>;

std::unexpected<ProjectsFailure> failed(ProjectsFailure kind) { return std::unexpected(kind); }

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_id(const Json& value, std::uint64_t id) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == id;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) == id;
  return false;
}

// What an answer holding "error" means.
ProjectsFailure error_kind(const Json& error) {
  std::optional<std::int64_t> code;
  std::string message;
  if (error.is_object()) {
    if (auto c = error.find("code"); c != error.end()) {
      if (c->is_number_integer() && !c->is_number_unsigned()) code = c->get<std::int64_t>();
      if (c->is_number_unsigned() && c->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        code = static_cast<std::int64_t>(c->get<std::uint64_t>());
      }
    }
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = lower_ascii(m->get<std::string>());
  }
  if (code == -32601 || message.find("unknown method") != std::string::npos ||
      message.find("method not found") != std::string::npos) {
    return ProjectsFailure::unsupported;
  }
  if (code == 401 || code == 403 || message.find("permission") != std::string::npos) {
    return ProjectsFailure::permission_denied;
  }
  return ProjectsFailure::malformed;
}

CallResult answer_of(const Json& answer) {
  if (auto error = answer.find("error"); error != answer.end()) return failed(error_kind(*error));
  if (auto result = answer.find("result"); result != answer.end()) return *result;
  return failed(ProjectsFailure::malformed);
}

ProjectsFailure close_kind(std::string_view payload) {
  if (payload.size() < 2) return ProjectsFailure::unreachable;
  const int code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  return code == 4401 || code == 4403 ? ProjectsFailure::permission_denied : ProjectsFailure::unreachable;
}

Json sessions_params(std::string_view profile, const std::string& project_id) {
  return Json{{"profile", profile}, {"project_id", project_id}, {"session_limit", kRpcSessionLimit}};
}

// The tree's first 24 projects' ids, checked before any sessions call.
std::expected<std::vector<std::string>, ProjectsFailure> session_project_ids(const Json& tree) {
  auto projects = projects_key_holds_array(tree);
  if (!projects) return failed(projects.error());
  if ((*projects)->size() > 256) return failed(ProjectsFailure::oversized);
  std::vector<std::string> ids;
  for (const Json& project : **projects) {
    if (ids.size() == kMaxSessionCalls) break;
    auto id = project.is_object() ? project.find("id") : project.end();
    if (!project.is_object() || id == project.end() || !id->is_string()) return failed(ProjectsFailure::malformed);
    const auto& text = id->get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxProjectIdBytes) return failed(ProjectsFailure::malformed);
    ids.push_back(text);
  }
  return ids;
}

asio::awaitable<std::expected<ProjectsRpcData, ProjectsFailure>> run_calls(http::WsCodec& codec,
                                                                           const std::string& profile) {
  ProjectsRpcData data;
  auto list = co_await call_projects_rpc(codec, 1, "projects.list", Json{{"profile", profile}});
  if (!list) co_return failed(list.error());
  data.list = std::move(*list);
  auto tree = co_await call_projects_rpc(
      codec, 2, "projects.tree",
      Json{{"preview_limit", kRpcPreviewLimit}, {"profile", profile}, {"session_limit", kRpcSessionLimit}});
  if (!tree) co_return failed(tree.error());
  data.tree = std::move(*tree);
  auto ids = session_project_ids(data.tree);
  if (!ids) co_return failed(ids.error());
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const std::string& id = (*ids)[i];
    auto answer = co_await call_projects_rpc(codec, 3 + i, "projects.project_sessions", sessions_params(profile, id));
    if (!answer) co_return failed(answer.error());
    data.sessions.insert_or_assign(id, std::move(*answer));
  }
  co_return data;
}

asio::awaitable<std::expected<ProjectsRpcData, ProjectsFailure>> exchange(const ProjectsRpcOptions& options,
                                                                          core::Clock& clock) {
  auto url = projects_ws_url(options.base_url, options.profile, options.token);
  if (!url) co_return failed(ProjectsFailure::unreachable);
  if (url->token_withheld && options.on_token_withheld) options.on_token_withheld();
  http::ProviderWsOptions dial;
  dial.url = std::move(url->url);
  dial.ca_file = options.ca_file;
  dial.proxy = options.proxy;
  dial.limits.max_frame = kMaxRpcMessageBytes;
  dial.limits.max_message = kMaxRpcMessageBytes;
  dial.connect_timeout = options.budget;
  auto ws = co_await http::dial_provider_ws_detailed(std::move(dial), clock);
  if (!ws) {
    const int status = ws.error().refused_status;
    co_return failed(status == 401 || status == 403 ? ProjectsFailure::permission_denied
                                                    : ProjectsFailure::unreachable);
  }
  auto data = co_await run_calls(ws->codec(), options.profile);
  if (data) (void)co_await ws->codec().send(http::WsKind::close, std::string_view{});
  ws->close();
  co_return data;
}

}  // namespace

std::optional<ProjectsWsUrl> projects_ws_url(std::string_view base_url, std::string_view profile,
                                             const std::optional<std::string>& token) {
  auto url = http::parse_whatwg_url(base_url);
  if (!url || !url->host) return std::nullopt;
  std::string scheme;
  if (url->scheme == "http") {
    scheme = "ws";
  } else if (url->scheme == "https") {
    scheme = "wss";
  } else {
    return std::nullopt;
  }
  std::string path = url->pathname();
  while (path.ends_with('/')) path.pop_back();
  path += "/api/ws";
  ProjectsWsUrl out;
  out.url = scheme + "://";
  if (url->has_credentials()) {
    out.url += url->username;
    if (!url->password.empty()) out.url += ":" + url->password;
    out.url += "@";
  }
  out.url += url->host_and_port() + path + "?profile=" + http::form_urlencode(profile);
  if (token && !token->empty()) {
    if (!http::credential_may_go_to(base_url)) {
      out.token_withheld = true;
    } else {
      out.url += "&token=" + http::form_urlencode(*token);
    }
  }
  return out;
}

std::expected<const Json*, ProjectsFailure> projects_key_holds_array(const Json& value) {
  if (!value.is_object()) return failed(ProjectsFailure::malformed);
  auto it = value.find("projects");
  if (it == value.end() || !it->is_array()) return failed(ProjectsFailure::malformed);
  return &*it;
}

asio::awaitable<CallResult> call_projects_rpc(http::WsCodec& codec, std::uint64_t id, std::string_view method,
                                              const Json& params) {
  const Json request{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  if (!co_await codec.send(http::WsKind::text, json::dump(request))) co_return failed(ProjectsFailure::unreachable);
  for (int read = 0; read < kMaxMessagesPerCall; ++read) {
    auto message = co_await codec.read();
    if (!message) {
      co_return failed(message.error().failure == http::WsFailure::too_large ? ProjectsFailure::oversized
                                                                              : ProjectsFailure::unreachable);
    }
    switch (message->kind) {
      case http::WsKind::text: {
        auto value = json::parse(message->payload);
        if (!value) co_return failed(ProjectsFailure::malformed);
        if (!value->is_object()) break;
        auto answer_id = value->find("id");
        if (answer_id != value->end() && is_id(*answer_id, id)) co_return answer_of(*value);
        break;
      }
      case http::WsKind::close:
        co_return failed(close_kind(message->payload));
      case http::WsKind::ping:
        if (!co_await codec.send(http::WsKind::pong, message->payload)) co_return failed(ProjectsFailure::unreachable);
        break;
      case http::WsKind::binary:
      case http::WsKind::pong:
        break;
    }
  }
  co_return failed(ProjectsFailure::malformed);
}

asio::awaitable<std::expected<ProjectsRpcData, ProjectsFailure>> fetch_projects_rpc_data(ProjectsRpcOptions options,
                                                                                       core::Clock& clock) {
  const auto deadline = clock.mono_now() + options.budget;
  auto outcome = co_await (exchange(options, clock) || clock.sleep_until(deadline));
  if (outcome.index() == 1) co_return failed(ProjectsFailure::unreachable);
  co_return std::move(std::get<0>(outcome));
}

}  // namespace ombrel::projects
