#include "voice/grok/grok_codec.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/text/encoding.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"

namespace ombrel::voice {

namespace {

using Json = nlohmann::json;

// The member `key` when it is a string; nullptr otherwise.
const std::string* string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool length_within(const std::string* text, std::size_t low, std::size_t high) {
  return text != nullptr && text->size() >= low && text->size() <= high;
}

std::optional<Json> parse_object_with_type(std::string_view frame) {
  if (frame.size() > kGrokMaxFrame) return std::nullopt;
  auto parsed = json::parse(frame);
  if (!parsed || !parsed->is_object() || string_member(*parsed, "type") == nullptr) return std::nullopt;
  return std::move(*parsed);
}

// Standard Base64 in its canonical form, decoding to whole 16-bit samples.
bool is_audio_chunk(const std::string* audio) {
  if (!length_within(audio, 1, kGrokMaxAudioText)) return false;
  auto decoded = core::base64_decode(*audio, core::Base64Mode::kStrict);
  return decoded && !decoded->empty() && decoded->size() % 2 == 0;
}

// Takes `length` bytes from the text budget, or refuses.
bool charge_text(GrokCodecState& state, std::size_t length) {
  if (length > state.text_budget) return false;
  state.text_budget -= length;
  return true;
}

std::optional<Json> encode_function_output(GrokCodecState& state, const Json& item) {
  if (!has_exactly_keys(item, {"type", "call_id", "output"})) return std::nullopt;
  const std::string* call_id = string_member(item, "call_id");
  const std::string* output = string_member(item, "output");
  if (!length_within(call_id, 1, kGrokMaxCallId) || !length_within(output, 1, kGrokMaxFieldText)) return std::nullopt;
  // Charged before the id is looked up: an answer to an unknown or answered
  // call still spends what it sent.
  if (!charge_text(state, output->size())) return std::nullopt;
  bool* answered = find_pending_call(state, *call_id);
  if (answered == nullptr || *answered) return std::nullopt;
  *answered = true;
  return Json{{"item", {{"call_id", *call_id}, {"output", *output}, {"type", "function_call_output"}}},
              {"type", "conversation.item.create"}};
}

std::optional<Json> encode_user_message(GrokCodecState& state, const Json& item) {
  if (!has_exactly_keys(item, {"type", "role", "content"})) return std::nullopt;
  const std::string* role = string_member(item, "role");
  if (role == nullptr || (*role != "system" && *role != "user")) return std::nullopt;
  const Json& content = item.at("content");
  if (!content.is_array() || content.size() != 1) return std::nullopt;
  const Json& element = content.front();
  if (!has_exactly_keys(element, {"type", "text"})) return std::nullopt;
  const std::string* element_type = string_member(element, "type");
  if (element_type == nullptr || *element_type != "input_text") return std::nullopt;
  const std::string* text = string_member(element, "text");
  if (!length_within(text, 1, kGrokMaxFieldText) || !charge_text(state, text->size())) return std::nullopt;
  // Whatever role the client named, xAI hears the user.
  return Json{{"item",
               {{"content", Json::array({{{"text", *text}, {"type", "input_text"}}})},
                {"role", "user"},
                {"type", "message"}}},
              {"type", "conversation.item.create"}};
}

std::optional<Json> encode_item_create(GrokCodecState& state, const Json& event) {
  if (!has_exactly_keys(event, {"type", "item"})) return std::nullopt;
  const Json& item = event.at("item");
  const std::string* item_type = string_member(item, "type");
  if (item_type == nullptr) return std::nullopt;
  if (*item_type == "function_call_output") return encode_function_output(state, item);
  if (*item_type == "message") return encode_user_message(state, item);
  return std::nullopt;
}

bool admit_response_create(GrokCodecState& state) {
  const auto now = state.clock->mono_now();
  if (now - state.window_start >= std::chrono::seconds(1)) {
    state.window_start = now;
    state.response_creates_in_window = 0;
  }
  if (state.response_creates_total >= kGrokMaxResponseCreates ||
      state.response_creates_in_window >= kGrokResponseCreatesPerWindow) {
    return false;
  }
  ++state.response_creates_total;
  ++state.response_creates_in_window;
  return true;
}

constexpr std::array<std::string_view, 6> kBareServerTypes = {
    "session.created",
    "conversation.created",
    "input_audio_buffer.speech_started",
    "input_audio_buffer.speech_stopped",
    "response.audio.done",
    "response.output_audio.done",
};

constexpr std::array<std::string_view, 9> kStreamedServerTypes = {
    "response.audio.delta",
    "response.output_audio.delta",
    "response.audio_transcript.delta",
    "response.output_audio_transcript.delta",
    "response.audio_transcript.done",
    "response.output_audio_transcript.done",
    "conversation.item.input_audio_transcription.delta",
    "conversation.item.input_audio_transcription.updated",
    "conversation.item.input_audio_transcription.completed",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& types, std::string_view type) {
  for (auto t : types) {
    if (t == type) return true;
  }
  return false;
}

void copy_strings(const Json& from, Json& to, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (const std::string* text = string_member(from, key)) to[std::string(key)] = *text;
  }
}

Json response_summary(const Json& event) {
  Json response = Json::object();
  auto it = event.find("response");
  if (it != event.end()) copy_strings(*it, response, {"id"});
  return response;
}

// Fills "output" with the response's function calls; false when one of them
// is refused.
bool add_response_output(GrokCodecState& state, const Json& event, Json& response) {
  Json output = Json::array();
  auto it = event.find("response");
  if (it != event.end() && it->is_object()) {
    auto items = it->find("output");
    if (items != it->end() && items->is_array()) {
      for (const Json& element : *items) {
        const std::string* type = string_member(element, "type");
        if (type == nullptr || *type != "function_call") continue;
        auto call = parse_grok_function_call(state, element);
        if (!call) return false;
        output.push_back(std::move(*call));
      }
    }
  }
  response["output"] = std::move(output);
  return true;
}

GrokDecodeKind decode_output_item(GrokCodecState& state, const Json& event, Json& out) {
  auto it = event.find("item");
  if (it == event.end()) return GrokDecodeKind::ignore;
  const std::string* item_type = string_member(*it, "type");
  if (item_type == nullptr || *item_type != "function_call") return GrokDecodeKind::ignore;
  auto call = parse_grok_function_call(state, *it);
  if (!call) return GrokDecodeKind::reject;
  out["item"] = std::move(*call);
  copy_strings(event, out, {"response_id"});
  return GrokDecodeKind::forward;
}

GrokDecodeKind decode_arguments_done(GrokCodecState& state, const Json& event, Json& out) {
  const std::string* call_id = string_member(event, "call_id");
  if (!length_within(call_id, 1, kGrokMaxCallId) || !register_pending_call(state, *call_id)) {
    return GrokDecodeKind::reject;
  }
  for (auto key : {"call_id", "name", "arguments", "response_id", "item_id"}) {
    const std::string* text = string_member(event, key);
    if (text == nullptr) continue;
    if (text->size() > kGrokMaxFieldText) return GrokDecodeKind::reject;
    out[key] = *text;
  }
  return GrokDecodeKind::forward;
}

GrokDecodeKind decode_listed(GrokCodecState& state, const std::string& type, const Json& event, Json& out) {
  if (type == "error") {
    // xAI's own error content may name its internals: the client gets a
    // fixed text.
    out["error"] = Json{{"message", kGrokErrorMessage}};
    return GrokDecodeKind::forward;
  }
  if (type == "session.updated") {
    state.ready = true;
    return GrokDecodeKind::forward;
  }
  if (listed(kBareServerTypes, type)) return GrokDecodeKind::forward;
  if (type == "response.created") {
    out["response"] = response_summary(event);
    return GrokDecodeKind::forward;
  }
  if (type == "response.done") {
    Json response = response_summary(event);
    if (!add_response_output(state, event, response)) return GrokDecodeKind::reject;
    out["response"] = std::move(response);
    return GrokDecodeKind::forward;
  }
  if (type == "response.output_item.added" || type == "response.output_item.done") {
    return decode_output_item(state, event, out);
  }
  if (type == "response.function_call_arguments.done") return decode_arguments_done(state, event, out);
  if (listed(kStreamedServerTypes, type)) {
    copy_strings(event, out, {"delta", "transcript", "response_id"});
    return GrokDecodeKind::forward;
  }
  return GrokDecodeKind::ignore;
}

}  // namespace

GrokCodecState::GrokCodecState(core::Clock& c) : clock(&c), window_start(c.mono_now()) {}

std::optional<std::string> encode_grok_client_event(GrokCodecState& state, std::string_view frame) {
  if (frame.size() > kGrokMaxFrame || !state.ready) return std::nullopt;
  auto event = parse_object_with_type(frame);
  if (!event) return std::nullopt;
  const std::string& type = event->at("type").get_ref<const std::string&>();
  std::optional<Json> out;
  if (type == "input_audio_buffer.append") {
    if (has_exactly_keys(*event, {"type", "audio"}) && is_audio_chunk(string_member(*event, "audio"))) {
      out = Json{{"audio", event->at("audio")}, {"type", type}};
    }
  } else if (type == "conversation.item.create") {
    out = encode_item_create(state, *event);
  } else if (type == "response.create") {
    if (has_exactly_keys(*event, {"type"}) && admit_response_create(state)) out = Json{{"type", type}};
  } else if (type == "response.cancel") {
    if (has_exactly_keys(*event, {"type"})) out = Json{{"type", type}};
  }
  if (!out) return std::nullopt;
  return event_to_text(*out);
}

GrokDecoded decode_grok_server_event(GrokCodecState& state, std::string_view frame) {
  auto event = parse_object_with_type(frame);
  if (!event) return {GrokDecodeKind::reject, {}};
  const std::string& type = event->at("type").get_ref<const std::string&>();
  Json out{{"type", type}};
  const GrokDecodeKind kind = decode_listed(state, type, *event, out);
  if (kind != GrokDecodeKind::forward) return {kind, {}};
  return {GrokDecodeKind::forward, event_to_text(out)};
}

std::optional<Json> parse_grok_function_call(GrokCodecState& state, const Json& item) {
  const std::string* call_id = string_member(item, "call_id");
  if (!length_within(call_id, 1, kGrokMaxCallId) || !register_pending_call(state, *call_id)) return std::nullopt;
  Json call{{"type", "function_call"}, {"call_id", *call_id}};
  for (auto key : {"id", "name", "arguments"}) {
    const std::string* text = string_member(item, key);
    if (text == nullptr) continue;
    if (text->size() > kGrokMaxFieldText) return std::nullopt;
    call[key] = *text;
  }
  return call;
}

bool register_pending_call(GrokCodecState& state, std::string_view call_id) {
  if (call_id.empty() || call_id.size() > kGrokMaxCallId) return false;
  if (state.pending_calls.find(call_id) != state.pending_calls.end()) return true;
  if (state.pending_calls.size() >= kGrokMaxPendingCalls) return false;
  state.pending_calls.emplace(std::string(call_id), false);
  return true;
}

bool* find_pending_call(GrokCodecState& state, std::string_view call_id) {
  auto it = state.pending_calls.find(call_id);
  return it == state.pending_calls.end() ? nullptr : &it->second;
}

bool has_exactly_keys(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object() || value.size() != keys.size()) return false;
  for (auto key : keys) {
    if (value.find(key) == value.end()) return false;
  }
  return true;
}

std::string event_to_text(const Json& value) { return json::dump(value); }

GrokDirectionMeter::GrokDirectionMeter(GrokDirectionLimits limits, core::Clock& clock)
    : limits_(limits), clock_(clock), window_start_(clock.mono_now()) {}

bool GrokDirectionMeter::admit(std::size_t size) {
  const auto now = clock_.mono_now();
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    bytes_in_window_ = 0;
    messages_in_window_ = 0;
  }
  if (size > limits_.max_message) return false;
  bytes_total_ += size;
  ++messages_total_;
  bytes_in_window_ += size;
  ++messages_in_window_;
  return bytes_total_ <= limits_.bytes_per_call && messages_total_ <= limits_.messages_per_call &&
         bytes_in_window_ <= limits_.bytes_per_window && messages_in_window_ <= limits_.messages_per_window;
}

}  // namespace ombrel::voice
