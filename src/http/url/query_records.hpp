#pragma once

// The query records the API routes declare (keys are the exact query keys).

#include "http/url/query.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace ombrel::http {

struct PairingCodeQuery {
  std::string code;
  static constexpr auto query_fields() { return std::tuple{query_field("code", &PairingCodeQuery::code)}; }
};

struct LimitQuery {
  std::optional<std::uint64_t> limit;
  static constexpr auto query_fields() { return std::tuple{query_field("limit", &LimitQuery::limit)}; }
};

struct ChatRunsQuery {
  std::optional<std::string> session_id;
  static constexpr auto query_fields() { return std::tuple{query_field("session_id", &ChatRunsQuery::session_id)}; }
};

struct SessionListQuery {
  std::optional<std::uint64_t> limit;
  std::optional<bool> include_archived;
  std::optional<std::string> agent_id;
  static constexpr auto query_fields() {
    return std::tuple{query_field("limit", &SessionListQuery::limit),
                      query_field("include_archived", &SessionListQuery::include_archived),
                      query_field("agent_id", &SessionListQuery::agent_id)};
  }
};

struct TaskBoardQuery {
  std::optional<std::string> board;
  static constexpr auto query_fields() { return std::tuple{query_field("board", &TaskBoardQuery::board)}; }
};

struct BoardDeleteQuery {
  bool delete_board = false;  // key "delete"; false when absent
  static constexpr auto query_fields() { return std::tuple{query_field("delete", &BoardDeleteQuery::delete_board)}; }
};

struct KanbanBoardQuery {
  std::optional<std::string> board;
  std::optional<std::string> tenant;
  std::optional<bool> include_archived;
  static constexpr auto query_fields() {
    return std::tuple{query_field("board", &KanbanBoardQuery::board), query_field("tenant", &KanbanBoardQuery::tenant),
                      query_field("include_archived", &KanbanBoardQuery::include_archived)};
  }
};

struct ManagedFileQuery {
  std::string gateway_id;
  std::string profile_name;
  std::string root_id;
  std::string relative_path;
  static constexpr auto query_fields() {
    return std::tuple{query_field("gateway_id", &ManagedFileQuery::gateway_id),
                      query_field("profile_name", &ManagedFileQuery::profile_name),
                      query_field("root_id", &ManagedFileQuery::root_id),
                      query_field("relative_path", &ManagedFileQuery::relative_path)};
  }
};

struct KanbanEventsQuery {
  std::optional<std::string> board;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> limit;
  static constexpr auto query_fields() {
    return std::tuple{query_field("board", &KanbanEventsQuery::board), query_field("since", &KanbanEventsQuery::since),
                      query_field("limit", &KanbanEventsQuery::limit)};
  }
};

struct GatewayProfileQuery {
  std::optional<std::string> gateway_id;
  std::optional<std::string> profile_name;
  static constexpr auto query_fields() {
    return std::tuple{query_field("gateway_id", &GatewayProfileQuery::gateway_id),
                      query_field("profile_name", &GatewayProfileQuery::profile_name)};
  }
};

struct ModelCatalogQuery {
  std::optional<std::string> agent_id;
  static constexpr auto query_fields() { return std::tuple{query_field("agent_id", &ModelCatalogQuery::agent_id)}; }
};

struct TaskActivityQuery {
  std::optional<std::string> router_run_id;
  std::optional<std::uint64_t> after_event_id;
  std::optional<std::uint64_t> limit;
  static constexpr auto query_fields() {
    return std::tuple{query_field("router_run_id", &TaskActivityQuery::router_run_id),
                      query_field("after_event_id", &TaskActivityQuery::after_event_id),
                      query_field("limit", &TaskActivityQuery::limit)};
  }
};

struct TaskProgressQuery {
  std::string ids;
  std::optional<std::uint64_t> after_event_id;
  static constexpr auto query_fields() {
    return std::tuple{query_field("ids", &TaskProgressQuery::ids),
                      query_field("after_event_id", &TaskProgressQuery::after_event_id)};
  }
};

struct ActivityAuditQuery {
  std::optional<std::string> action;
  std::optional<std::string> outcome;
  std::optional<std::string> actor;
  std::optional<std::string> source;
  std::optional<std::uint64_t> limit;
  static constexpr auto query_fields() {
    return std::tuple{query_field("action", &ActivityAuditQuery::action),
                      query_field("outcome", &ActivityAuditQuery::outcome),
                      query_field("actor", &ActivityAuditQuery::actor), query_field("source", &ActivityAuditQuery::source),
                      query_field("limit", &ActivityAuditQuery::limit)};
  }
};

struct ChatRunEventsQuery {
  std::optional<std::uint64_t> after;
  static constexpr auto query_fields() { return std::tuple{query_field("after", &ChatRunEventsQuery::after)}; }
};

struct McpContextQuery {
  std::optional<std::string> gateway_id;
  std::optional<std::string> profile_name;
  std::optional<std::string> client_contract;
  static constexpr auto query_fields() {
    return std::tuple{query_field("gateway_id", &McpContextQuery::gateway_id),
                      query_field("profile_name", &McpContextQuery::profile_name),
                      query_field("client_contract", &McpContextQuery::client_contract)};
  }
};

struct FileRootsQuery {
  std::string gateway_id;
  std::string profile_name;
  static constexpr auto query_fields() {
    return std::tuple{query_field("gateway_id", &FileRootsQuery::gateway_id),
                      query_field("profile_name", &FileRootsQuery::profile_name)};
  }
};

struct ApprovalsQuery {
  std::optional<std::string> profile;
  std::optional<std::string> session_id;
  static constexpr auto query_fields() {
    return std::tuple{query_field("profile", &ApprovalsQuery::profile),
                      query_field("session_id", &ApprovalsQuery::session_id)};
  }
};

struct LoginQuery {
  std::optional<std::string> next;
  std::optional<std::string> error;
  static constexpr auto query_fields() {
    return std::tuple{query_field("next", &LoginQuery::next), query_field("error", &LoginQuery::error)};
  }
};

}  // namespace ombrel::http
