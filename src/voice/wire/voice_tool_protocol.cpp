#include "voice/wire/voice_tool_protocol.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "voice/voice_texts.hpp"

namespace ombrel::voice {

using Json = nlohmann::json;

namespace {

constexpr std::array<std::string_view, 8> kVoiceOps = {"context", "list",   "history", "status",
                                                       "create",  "send",   "steer",   "open"};
constexpr std::size_t kRequestIdMax = 128;
constexpr std::size_t kLabelMax = 256;
constexpr std::size_t kContentMax = 16000;
constexpr std::size_t kNameMax = 120;
constexpr std::uint64_t kOffsetMax = 100000;

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool is_voice_op(std::string_view op) {
  for (const auto known : kVoiceOps) {
    if (op == known) return true;
  }
  return false;
}

bool has_clean(const std::optional<std::string>& label) { return label && is_clean_label(*label); }

std::unexpected<core::Error> invalid(std::string_view message) {
  return core::fail(std::string(message), core::ErrorCode::invalid_input);
}

bool content_valid(const std::string& content) {
  if (core::trim(content).empty() || content.size() > kContentMax) return false;
  return !core::trim_start(content).starts_with('/');
}

bool name_valid(const std::string& name) {
  return !core::trim(name).empty() && name.size() <= kNameMax && !core::contains_control(name);
}

}  // namespace

Json voice_tool_request_json(const Action& action) {
  Json out = Json::object();
  out["agent_id"] = text_or_null(action.agent_id);
  out["content"] = text_or_null(action.content);
  out["name"] = text_or_null(action.name);
  out["offset"] = action.offset ? Json(*action.offset) : Json(nullptr);
  out["op"] = action.op;
  out["request_id"] = action.request_id;
  out["run_id"] = text_or_null(action.run_id);
  out["session_id"] = text_or_null(action.session_id);
  return out;
}

bool is_clean_label(std::string_view text) {
  return !text.empty() && text.size() <= kLabelMax && !core::contains_control(text);
}

core::Result<void> validate_voice_tool_request(const Action& a) {
  if (a.request_id.empty() || a.request_id.size() > kRequestIdMax || core::contains_control(a.request_id) ||
      !is_voice_op(a.op)) {
    return invalid(kUnknownVoiceOperation);
  }
  if ((a.content && !content_valid(*a.content)) || (a.name && !name_valid(*a.name)) ||
      (a.offset && *a.offset > kOffsetMax)) {
    return invalid(kInvalidVoiceContent);
  }
  const bool targeted = a.op == "history" || a.op == "status" || a.op == "send" || a.op == "steer" || a.op == "open";
  if (targeted && !(has_clean(a.session_id) && has_clean(a.agent_id))) {
    return invalid("An explicit session and agent are required");
  }
  if ((a.op == "send" || a.op == "steer") && !a.content) return invalid("A message is required");
  if (a.op == "steer" && !has_clean(a.run_id)) return invalid("Steering requires the exact run id");
  if (a.op == "create" && !(has_clean(a.agent_id) && a.name)) {
    return invalid("Create requires an agent and a name");
  }
  return {};
}

std::expected<Action, std::string> decode_voice_tool_request(std::string_view text) {
  auto action = json::from_text<Action>(text);
  if (!action) return std::unexpected(std::move(action.error().message));
  return std::move(*action);
}

Json voice_action_reply(std::string_view request_id, core::Result<Json> outcome) {
  Json reply = Json::object();
  if (outcome) {
    reply["ok"] = true;
    reply["request_id"] = std::string(request_id);
    reply["value"] = std::move(*outcome);
  } else {
    reply["error"] = clip_redacted(outcome.error().message, kVoiceToolMessageMax);
    reply["ok"] = false;
    reply["request_id"] = std::string(request_id);
  }
  return reply;
}

std::string voice_action_success_text(std::string_view request_id, std::string_view value_text) {
  constexpr std::string_view kHead = R"({"ok":true,"request_id":)";
  constexpr std::string_view kValue = R"(,"value":)";
  std::string out;
  out.reserve(kHead.size() + request_id.size() + 2 + kValue.size() + value_text.size() + 1);
  out.append(kHead);
  json::append_quoted(out, request_id);
  out.append(kValue);
  out.append(value_text);
  out.push_back('}');
  return out;
}

}  // namespace ombrel::voice
