#include "audit/middleware.hpp"

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "audit/activity_log.hpp"
#include "records/auth/auth_session.hpp"
#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "json/writer.hpp"

namespace ombrel::audit {

namespace {

namespace asio = boost::asio;

bool prefix(std::string_view path, std::string_view text) { return path.starts_with(text); }
bool contains(std::string_view path, std::string_view text) { return path.find(text) != std::string_view::npos; }

AuditClassification make(std::string_view action, std::string_view target, bool privileged) {
  return AuditClassification{std::string(action), std::string(target), privileged};
}

std::optional<AuditClassification> classify_read(std::string_view path) {
  if (path == "/api/security/audit") return make("audit.read", "security-audit", false);
  if (prefix(path, "/api/tovrin/secrets")) return make("secret.read", "tovrin-secret", false);
  if (prefix(path, "/api/mcp/")) return make("mcp.read", "mcp", false);
  if (prefix(path, "/api/files/")) return make("file.read", "managed-file", false);
  if (prefix(path, "/api/gateway")) return make("gateway.read", "tovrin-gateway", false);
  if (prefix(path, "/api/config")) return make("settings.read", "ombrel-config", false);
  if (prefix(path, "/api/settings")) return make("settings.read", "ombrel-config", false);
  return std::nullopt;
}

AuditClassification classify_mutation(std::string_view method, std::string_view path) {
  bool del = method == "DELETE";
  if (path == "/auth/logout") return make("auth.logout", "session", true);
  if (prefix(path, "/api/tovrin/secrets")) return make(del ? "secret.delete" : "secret.create", "tovrin-secret", true);
  if (contains(path, "/approvals/")) return make("permission.resolve", "gateway-permission", true);
  if (contains(path, "/pairing/")) return make("permission.resolve", "gateway-permission", true);
  if (prefix(path, "/api/mcp/")) return make("mcp.authorize", "mcp", true);
  if (prefix(path, "/api/peer/")) return make("peer.message", "tovrin-peer", true);
  if (prefix(path, "/api/bot-chat/")) return make("bot-chat.open", "tovrin-bot-chat", true);
  if (prefix(path, "/api/settings/remote")) return make("remote.configure", "remote-backend", true);
  if (path == "/api/tasks" && method == "POST") return make("task.create", "kanban-task", false);
  if (prefix(path, "/api/files/")) return make("file.write", "managed-file", true);
  if (prefix(path, "/api/skills/") && contains(path, "/files")) return make("file.write", "managed-file", true);
  if (prefix(path, "/api/tasks")) return make(del ? "task.delete" : "task.update", "kanban-task", false);
  if (prefix(path, "/api/kanban")) return make(del ? "task.delete" : "task.update", "kanban-task", false);
  if (prefix(path, "/api/gateway")) return make("gateway.command", "tovrin-gateway", false);
  if (prefix(path, "/api/tovrin/model-defaults")) return make("settings.update", "ombrel-config", false);
  if (prefix(path, "/api/config")) return make("settings.update", "ombrel-config", false);
  if (prefix(path, "/api/settings")) return make("settings.update", "ombrel-config", false);
  if (prefix(path, "/api/deploy")) return make("remote.deploy", "ombrel", false);
  if (prefix(path, "/api/agents")) return make("permission.update", "agent-configuration", true);
  if (prefix(path, "/api/groups")) return make("permission.update", "agent-configuration", true);
  if (prefix(path, "/api/skills")) return make("mcp.configure", "skill", true);
  std::string_view action = "resource.mutate";
  if (method == "POST") {
    action = "resource.create";
  } else if (method == "PUT" || method == "PATCH") {
    action = "resource.update";
  } else if (del) {
    action = "resource.delete";
  }
  return make(action, "ombrel", false);
}

struct Refinement {
  std::string_view kind;
  std::string_view id;
};

std::optional<Refinement> refinement(const std::vector<std::string_view>& s) {
  auto one_of = [](std::string_view v, std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (v == w) return true;
    }
    return false;
  };
  const std::size_t n = s.size();
  const std::string_view s1 = s[1];
  const std::string_view s2 = s[2];
  if (s1 == "tasks") {
    if (s2 == "progress") return std::nullopt;
    return Refinement{"kanban-task", s2};
  }
  if (s1 == "kanban" && s2 == "boards" && n >= 4) return Refinement{"kanban-board", s[3]};
  if (s1 == "kanban" && s2 == "tasks" && n >= 4) {
    if (s[3] == "bulk") return std::nullopt;
    return Refinement{"kanban-task", s[3]};
  }
  if (s1 == "notes") return Refinement{"note", s2};
  if (s1 == "rules") return Refinement{"rule", s2};
  if (s1 == "agents") {
    if (one_of(s2, {"group", "discover"})) return std::nullopt;
    return Refinement{"agent-configuration", s2};
  }
  if (s1 == "groups") return Refinement{"agent-group", s2};
  if (s1 == "skills") {
    if (s2 == "hub") return std::nullopt;
    return Refinement{"skill", s2};
  }
  if (s1 == "sessions") {
    if (one_of(s2, {"stats", "prune", "optimize", "generate-name"})) return std::nullopt;
    return Refinement{"session", s2};
  }
  if (s1 == "webhooks") return Refinement{"webhook", s2};
  if (s1 == "cron-jobs") return Refinement{"cron-job", s2};
  if (s1 == "tui" && s2 == "sessions" && n >= 4) return Refinement{"tui-session", s[3]};
  return std::nullopt;
}

constexpr std::array<std::string_view, 11> kActivityActions = {
    "file.write",      "mcp.configure",   "mcp.authorize",    "remote.deploy",     "secret.create",      "secret.delete",
    "settings.update", "gateway.command", "remote.configure", "permission.update", "permission.resolve",
};

http::Reply json_body_reply(std::uint16_t status, std::string_view error, std::optional<std::string_view> request_id) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.plain_key("error");
  w.string(error);
  if (request_id) {
    w.plain_key("request_id");
    w.string(*request_id);
  }
  w.end_object();
  return http::json_reply(std::move(body), status);
}

// Takes the service by value: the frame keeps it alive whatever happens to
// the layer object that started it.
asio::awaitable<http::Reply> audit_request(std::shared_ptr<AuditService> audit, http::Request& request,
                                           http::Next next) {
  const auto& log = audit->ledger();
  if (request.method == "OPTIONS" || request.method == "HEAD") co_return co_await next(request);
  std::string_view raw_path = request.path();
  if (raw_path.empty()) raw_path = "/";
  auto classification = classify_audit_request(request.method, raw_path);
  if (!classification) co_return co_await next(request);

  const records::AuthSession* session = request.extension<records::AuthSession>();
  if (session == nullptr) co_return json_body_reply(401, "authentication required", std::nullopt);
  // Copied: the handler may replace the request's extensions.
  records::AuthSession caller = *session;
  AuditActor actor{caller.sub, caller.email, caller.provider};

  // Our own id; whatever the client sent as a request id is ignored.
  std::string request_id = core::uuid_v4();
  std::string target = refine_audit_target(raw_path, classification->target);
  SecurityAuditContext context;
  request.insert_extension(context);

  bool audit_failed = false;
  auto intent = co_await append_security_audit_record(
      log, AuditEvent{request_id, actor, classification->action, target,
                      request.method == "GET" ? "read" : "authorized", "api", std::nullopt, std::nullopt});
  if (!intent) {
    if (classification->privileged) {
      co_return json_body_reply(503, "security audit unavailable; privileged mutation denied", request_id);
    }
    audit_failed = true;
  }

  std::optional<http::Reply> reply;
  std::exception_ptr escaped;
  try {
    reply.emplace(co_await next(request));
  } catch (...) {
    // The transport answers 500 for an escaping exception; the ledger
    // says so too before it goes on.
    escaped = std::current_exception();
  }
  std::uint16_t status = reply ? reply->status : 500;

  std::string outcome_target = target;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<AuditOverride> handed;
  try {
    handed = context.audit_override();
  } catch (...) {
    handed.reset();
  }
  if (handed) {
    outcome_target = handed->target;
    auto b = audit_object_digest(handed->before);
    auto a = audit_object_digest(handed->after);
    if (b) {
      before = std::move(*b);
    } else {
      audit_failed = true;
    }
    if (a) {
      after = std::move(*a);
    } else {
      audit_failed = true;
    }
  }

  auto outcome = co_await append_security_audit_record(
      log, AuditEvent{request_id, actor, classification->action, outcome_target,
                      status >= 200 && status <= 299 ? "succeeded" : "failed", "api", before, after});
  if (!outcome) audit_failed = true;

  if (is_activity_action(classification->action)) {
    std::string action = classification->action;
    co_await core::blocking([audit, caller, action, outcome_target, request_id, status] {
      audit->activity().write(caller, action, outcome_target, request_id, status);
    });
  }

  if (escaped) std::rethrow_exception(escaped);
  reply->headers.set("x-request-id", request_id);
  if (audit_failed) reply->headers.set("x-security-audit-error", "write-failed");
  co_return std::move(*reply);
}

}  // namespace

bool is_audit_object_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<AuditClassification> classify_audit_request(std::string_view method, std::string_view path) {
  if (method == "OPTIONS" || method == "HEAD") return std::nullopt;
  if (path.empty()) path = "/";
  if (method == "GET") return classify_read(path);
  return classify_mutation(method, path);
}

std::string refine_audit_target(std::string_view path, std::string_view classified) {
  std::size_t begin = path.find_first_not_of('/');
  if (begin == std::string_view::npos) return std::string(classified);
  std::size_t end = path.find_last_not_of('/');
  std::string_view inner = path.substr(begin, end - begin + 1);
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = inner.find('/', pos);
    segments.push_back(inner.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (segments.size() < 3 || segments[0] != "api") return std::string(classified);
  auto found = refinement(segments);
  if (!found || !is_audit_object_id(found->id)) return std::string(classified);
  return std::string(found->kind) + ":" + std::string(found->id);
}

bool is_activity_action(std::string_view action) {
  for (auto a : kActivityActions) {
    if (a == action) return true;
  }
  return false;
}

http::Middleware security_audit_middleware(std::shared_ptr<AuditService> audit) {
  return [audit = std::move(audit)](http::Request& request, http::Next next) {
    return audit_request(audit, request, next);
  };
}

}  // namespace ombrel::audit
