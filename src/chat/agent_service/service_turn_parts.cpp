#include "chat/agent_service/service_turn_parts.hpp"

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <system_error>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "approvals/registry.hpp"
#include "approvals/socket/relay.hpp"
#include "approvals/service_approvals.hpp"
#include "chat/texts/agent_log.hpp"
#include "chat/supervise/output_pump.hpp"
#include "core/crypto/crypto.hpp"
#include "core/files/fs.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "records/work/runs.hpp"
#include "runs/launch/launch_records.hpp"
#include "tovrin/agent_service/service_payloads.hpp"
#include "voice/session/live_calls.hpp"

namespace ombrel::chat {

namespace {

using Json = json::Value;

constexpr std::size_t kToolResultChars = 4000;
constexpr std::int64_t kTurnFileLifetimeSeconds = 21600;

// A member that is a string, else empty.
std::string text_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* string_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? &*it : nullptr;
}

Json member_or_null(const Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it != payload.end() ? *it : Json(nullptr);
}

bool is_blank(std::string_view text) { return core::trim(text).empty(); }

std::uint64_t saturated_millis(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return 0;
  const double ms = seconds * 1000.0;
  if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(ms);
}

std::optional<std::uint64_t> duration_millis(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("duration_s");
  if (it == payload.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_unsigned()) return saturated_millis(static_cast<double>(it->get<std::uint64_t>()));
  if (it->is_number_integer()) return saturated_millis(static_cast<double>(it->get<std::int64_t>()));
  return saturated_millis(it->get<double>());
}

Json tool_complete_detail(const std::string& name, std::optional<std::uint64_t> duration) {
  Json detail = Json::object();
  detail["kind"] = "tool_complete";
  detail["tool_name"] = name;
  detail["duration_ms"] = duration ? Json(*duration) : Json(nullptr);
  detail["source"] = kServiceTransport;
  return detail;
}

boost::asio::awaitable<void> map_session_info(ServiceTurn& turn, const Json& payload) {
  std::string provider = text_member(payload, "provider");
  std::string model = text_member(payload, "model");
  if (model.empty()) co_return;
  std::pair<std::string, std::string> route{provider, model};
  if (turn.state.last_observed_route == route) co_return;
  Json detail = Json::object();
  detail["kind"] = "model_observed";
  detail["message"] = "Tovrin selected a provider/model";
  detail["provider"] = provider;
  detail["model"] = model;
  detail["source"] = kServiceTransport;
  co_await runs::emit_run_event(turn.turn.sink, "detail", std::move(detail));
  turn.state.last_observed_route = std::move(route);
}

boost::asio::awaitable<void> map_tool_start(ServiceTurn& turn, const Json& payload) {
  records::ToolCall call;
  call.id = text_member(payload, "tool_id");
  const Json* name = string_member(payload, "name");
  call.name = name ? name->get<std::string>() : "tool";
  call.arguments = member_or_null(payload, "args");
  co_await runs::emit_run_event(turn.turn.sink, "tool_call", service_tool_call_payload(call));
  turn.state.tool_calls.push_back(std::move(call));
}

boost::asio::awaitable<void> map_tool_complete(ServiceTurn& turn, const Json& payload) {
  std::string id = text_member(payload, "tool_id");
  const Json* name_member = string_member(payload, "name");
  std::string name = name_member ? name_member->get<std::string>() : "tool";
  std::string result;
  if (const Json* text = string_member(payload, "result_text")) {
    result = text->get<std::string>();
  } else if (const Json* summary = string_member(payload, "summary")) {
    result = summary->get<std::string>();
  }
  result = std::string(core::truncate_scalars(result, kToolResultChars));
  auto& calls = turn.state.tool_calls;
  auto found = std::find_if(calls.begin(), calls.end(), [&](const records::ToolCall& c) { return c.id == id; });
  if (found != calls.end()) {
    found->result = result;
  } else {
    calls.push_back(records::ToolCall{id, name, member_or_null(payload, "args"), result});
  }
  turn.state.pending_tool_duration = duration_millis(payload);
  const auto duration = turn.state.pending_tool_duration;
  Json tool_result = Json::object();
  tool_result["tool_call_id"] = id;
  tool_result["result"] = result;
  co_await runs::emit_run_event(turn.turn.sink, "tool_result", std::move(tool_result));
  co_await runs::emit_run_event(turn.turn.sink, "detail", tool_complete_detail(name, duration));
  std::string line = "tool: " + name;
  if (duration) line += " (" + std::to_string(*duration) + " ms)";
  turn.state.execution_lines.push_back(std::move(line));
}

TurnStep map_message_complete(ServiceTurn& turn, const Json& payload) {
  const Json* error = string_member(payload, "error");
  const bool failed = text_member(payload, "status") == "error" || (error && !error->get<std::string>().empty());
  if (failed) {
    std::string message;
    if (error) {
      message = error->get<std::string>();
    } else if (const Json* reason = string_member(payload, "failure_reason")) {
      message = reason->get<std::string>();
    } else {
      message = "Tovrin could not finish the reply";
    }
    return core::Error{std::move(message), core::ErrorCode::upstream};
  }
  if (const Json* text = string_member(payload, "text"); text && !is_blank(text->get_ref<const std::string&>())) {
    turn.state.reply = text->get<std::string>();
  }
  if (const Json* reasoning = string_member(payload, "reasoning");
      reasoning && !is_blank(reasoning->get_ref<const std::string&>())) {
    turn.state.reasoning = reasoning->get<std::string>();
  }
  return TurnSucceeded{};
}

}  // namespace

json::Value service_tool_call_payload(const records::ToolCall& call) {
  Json payload = Json::object();
  payload["id"] = call.id;
  payload["name"] = call.name;
  payload["arguments"] = call.arguments;
  payload["result"] = nullptr;
  return payload;
}

namespace {

// A service that streams without end fills no more than the bound; what
// is left out is named once.
void gather_within(ServiceTurn& turn, std::string& into, std::string_view text) {
  const std::size_t dropped = append_within(into, text, kServiceCaptureBytes);
  if (dropped == 0 || turn.state.capture_cut) return;
  turn.state.capture_cut = true;
  turn.diag->line(fmt::format("[chat-run] service turn capture truncated run_id={} limit_bytes={}",
                              turn.turn.run_id.value_or("-"), kServiceCaptureBytes));
}

void gather_reply(ServiceTurn& turn, std::string_view text) {
  gather_within(turn, turn.state.reply, text);
  gather_within(turn, turn.state.pending_content, text);
}

}  // namespace

boost::asio::awaitable<TurnStep> map_service_event(ServiceTurn& turn, const tovrin::ServiceEvent& event) {
  const Json& payload = event.payload;
  const std::string& type = event.type;
  if (type == "message.delta") {
    gather_reply(turn, text_member(payload, "text"));
  } else if (type == "message.interim") {
    auto streamed = payload.is_object() ? payload.find("already_streamed") : payload.end();
    const bool already = payload.is_object() && streamed != payload.end() && streamed->is_boolean() &&
                         streamed->get<bool>();
    if (!already) gather_reply(turn, text_member(payload, "text"));
  } else if (type == "reasoning.delta" || type == "thinking.delta") {
    const std::string text = text_member(payload, "text");
    gather_within(turn, turn.state.reasoning, text);
    if (auto detail = reasoning_delta_detail(text, kServiceTransport)) {
      co_await runs::emit_run_event(turn.turn.sink, "detail", std::move(*detail));
    }
  } else if (type == "status.update") {
    std::string text = text_member(payload, "text");
    if (!text.empty()) {
      Json detail = Json::object();
      detail["kind"] = "service_status";
      detail["message"] = std::move(text);
      detail["source"] = kServiceTransport;
      co_await runs::emit_run_event(turn.turn.sink, "detail", std::move(detail));
    }
  } else if (type == "session.info") {
    co_await map_session_info(turn, payload);
  } else if (type == "tool.start") {
    co_await map_tool_start(turn, payload);
  } else if (type == "tool.complete") {
    co_await map_tool_complete(turn, payload);
  } else if (type == "message.complete") {
    co_return map_message_complete(turn, payload);
  } else if (type == "error") {
    const Json* message = string_member(payload, "message");
    co_return core::Error{message ? message->get<std::string>() : "Tovrin reported an error",
                          core::ErrorCode::upstream};
  }
  co_return TurnContinues{};
}

boost::asio::awaitable<void> handle_turn_request(ServiceTurn& turn, const tovrin::ServiceRequest& request) {
  auto& outgoing = *turn.service->client.outgoing;
  if (request.method != "approval") {
    tovrin::send_jsonrpc_error(outgoing, request.id, "Ombrel cannot answer this question here.");
    co_return;
  }
  const Json deny{{"choice", "deny"}};
  if (!turn.approvals || !turn.turn.actor || !turn.turn.run_id || !turn.turn.session_id) {
    tovrin::send_jsonrpc_result(outgoing, request.id, deny);
    co_return;
  }
  const Json& params = request.params;
  std::string request_id = text_member(params, "request_id");
  if (request_id.empty()) request_id = core::uuid_v4();
  const std::string approval_id = "svc-" + *turn.turn.run_id + "-" + request_id;
  const std::string tool = text_member(params, "tool_name");
  const std::string label = tool.empty() ? std::string("Allow this command?") : "Allow " + tool + "?";
  std::string description;
  for (const char* key : {"command", "description"}) {
    const std::string part = text_member(params, key);
    if (is_blank(part)) continue;
    if (!description.empty()) description += "\n\n";
    description += part;
  }
  if (description.empty()) description = "Tovrin wants to run a command that needs your approval.";
  approvals::ApprovalBinding binding{records::normalize_profile_name(turn.turn.agent_id), *turn.turn.session_id, *turn.turn.run_id,
                                     *turn.turn.actor, 0};
  auto record = approvals::register_service_approval(*turn.approvals, approval_id, std::move(binding), label,
                                                     description, approvals::kServiceApprovalClass,
                                                     approvals::service_approval_responder(turn.service, request.id));
  if (!record) {
    turn.diag->line(fmt::format("[tovrin-service] approval {} not registered: approval frame is invalid", approval_id));
    tovrin::send_jsonrpc_result(outgoing, request.id, deny);
    co_return;
  }
  co_await runs::emit_run_event(turn.turn.sink, "approval.pending", approvals::approval_event_payload(*record));
  co_await runs::emit_run_event(turn.turn.sink, "status", approvals::awaiting_approval_payload(*record));
}

TurnGuard& TurnGuard::operator=(TurnGuard&& other) noexcept {
  if (this != &other) {
    release();
    files_ = std::move(other.files_);
    grant_ = std::move(other.grant_);
    calls_ = other.calls_;
    other.files_.clear();
    other.grant_.reset();
  }
  return *this;
}

void TurnGuard::release() {
  for (const auto& file : files_) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  files_.clear();
  if (grant_ && calls_) calls_->drop_grant(*grant_);
  grant_.reset();
}

bool is_turn_file_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> service_tool_names(const json::Value& result) {
  std::vector<std::string> names;
  tovrin::ServiceToolNames walk(result);
  while (auto name = walk.next()) names.push_back(std::move(*name));
  return names;
}

std::string turn_context_text(bool quick, const std::vector<std::string>& hide_tools,
                              const std::optional<std::string>& grant, std::uint16_t api_port,
                              std::int64_t now_seconds) {
  Json value = Json::object();
  value["expires"] = (now_seconds < 0 ? 0 : now_seconds) + kTurnFileLifetimeSeconds;
  value["hide_tools"] = hide_tools;
  value["note"] = "";
  value["quick"] = quick;
  if (grant) {
    value["voice"] = Json{{"grant", *grant},
                          {"url", "http://127.0.0.1:" + std::to_string(api_port) + "/api/voice/service-action"}};
  } else {
    value["voice"] = nullptr;
  }
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

boost::asio::awaitable<void> keep_run_live(const ServiceTurn& turn) {
  for (;;) {
    turn.live_runs->touch(*turn.turn.run_id, *turn.clock);
    co_await turn.clock->sleep_until(turn.clock->mono_now() + turn.live_tick);
  }
}

}  // namespace

boost::asio::awaitable<tovrin::ServiceReply> turn_request(const ServiceTurn& turn, std::string method, Json params,
                                                          std::chrono::milliseconds limit) {
  auto request = tovrin::service_request(turn.service, std::move(method),
                                         tovrin::with_profile_param(std::move(params), turn.profile), limit);
  if (!turn.live_runs || !turn.turn.run_id) co_return co_await std::move(request);
  using namespace boost::asio::experimental::awaitable_operators;
  auto answered = co_await (std::move(request) || keep_run_live(turn));
  co_return std::get<0>(std::move(answered));
}

boost::asio::awaitable<TurnGuard> write_turn_context(const ServiceTurn& turn, voice::Calls& calls,
                                                    const std::filesystem::path& turns_dir,
                                                    std::chrono::milliseconds tools_deadline) {
  const bool voice = turn.voice_context.has_value();
  const bool quick = turn.quick || voice;
  std::optional<std::string> grant;
  if (voice && turn.turn.run_id && turn.turn.actor && turn.turn.session_id) {
    grant = calls.mint_grant(*turn.turn.run_id, *turn.turn.actor, *turn.turn.session_id);
  }
  // From here the grant is the guard's, whatever happens below.
  TurnGuard guard({}, grant, &calls);
  if (!quick) co_return guard;
  std::vector<std::string> hidden;
  if (voice) {
    auto listed = co_await turn_request(turn, "tools.list", Json{{"session_id", turn.service_session_id}},
                                        tools_deadline);
    if (listed) hidden = service_tool_names(*listed);
  }
  // The grant goes into the plug-in's file only; it is never logged.
  const std::string text = turn_context_text(quick, hidden, grant, turn.api_port,
                                             static_cast<std::int64_t>(runs::unix_now_seconds(*turn.clock)));
  if (core::ensure_private_dir(turns_dir)) {
    for (const std::string* id : {&turn.service_session_id, &turn.native_session_id}) {
      if (!is_turn_file_id(*id)) continue;
      auto path = turns_dir / (*id + ".json");
      const auto& files = guard.files();
      if (std::find(files.begin(), files.end(), path) != files.end()) continue;
      if (core::write_private_file(path, text)) guard.add_file(std::move(path));
    }
  }
  co_return guard;
}

}  // namespace ombrel::chat
