#include "voice/direct/direct_instructions.hpp"

#include <vector>

#include <nlohmann/json.hpp>

namespace ombrel::voice {

using nlohmann::json;

namespace {

json handoff_parameters(std::string_view object_type, std::string_view string_type) {
  json request = json::object();
  request["description"] = kHandoffRequestDescription;
  request["type"] = string_type;
  json parameters = json::object();
  parameters["properties"] = json{{"request", std::move(request)}};
  parameters["required"] = json::array({"request"});
  parameters["type"] = object_type;
  return parameters;
}

json pcm_format() { return json{{"format", json{{"rate", 24000}, {"type", "audio/pcm"}}}}; }

}  // namespace

std::optional<std::string> history_line(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto role = entry.find("role");
  auto text = entry.find("text");
  if (role == entry.end() || text == entry.end() || !role->is_string() || !text->is_string()) return std::nullopt;
  const auto& name = role->get_ref<const std::string&>();
  std::string_view label;
  if (name == "user") {
    label = "User: ";
  } else if (name == "assistant") {
    label = "Assistant: ";
  } else {
    return std::nullopt;
  }
  return std::string(label) + text->get_ref<const std::string&>();
}

std::string voice_history_prompt(std::string_view base_instructions, const json& history) {
  std::string prompt(base_instructions);
  if (!history.is_array()) return prompt;
  bool first = true;
  for (const json& entry : history) {
    auto line = history_line(entry);
    if (!line) continue;
    prompt += first ? kConversationHeader : std::string_view("\n");
    prompt += *line;
    first = false;
  }
  return prompt;
}

json grok_session_config(std::string_view instructions, std::string_view voice) {
  json tool = json::object();
  tool["description"] = kHandoffToolDescription;
  tool["name"] = kHandoffToolName;
  tool["parameters"] = handoff_parameters("object", "string");
  tool["type"] = "function";
  json config = json::object();
  config["audio"] = json{{"input", pcm_format()}, {"output", pcm_format()}};
  config["instructions"] = instructions;
  config["tools"] = json::array({std::move(tool)});
  config["turn_detection"] = json{{"type", "server_vad"}};
  config["voice"] = voice;
  return config;
}

json gemini_live_setup_payload(std::string_view instructions, std::string_view voice,
                               std::optional<std::string_view> resume_handle) {
  json declaration = json::object();
  declaration["description"] = kHandoffToolDescription;
  declaration["name"] = kHandoffToolName;
  declaration["parameters"] = handoff_parameters("OBJECT", "STRING");
  json voice_config = json{{"prebuiltVoiceConfig", json{{"voiceName", voice}}}};
  json generation = json::object();
  generation["responseModalities"] = json::array({"AUDIO"});
  generation["speechConfig"] = json{{"voiceConfig", std::move(voice_config)}};
  json resumption = json::object();
  if (resume_handle) resumption["handle"] = *resume_handle;

  json setup = json::object();
  setup["contextWindowCompression"] = json{{"slidingWindow", json::object()}};
  setup["generationConfig"] = std::move(generation);
  setup["inputAudioTranscription"] = json::object();
  setup["model"] = "models/" + std::string(kGeminiLiveModel);
  setup["outputAudioTranscription"] = json::object();
  setup["sessionResumption"] = std::move(resumption);
  setup["systemInstruction"] = json{{"parts", json::array({json{{"text", instructions}}})}};
  setup["tools"] = json::array({json{{"functionDeclarations", json::array({std::move(declaration)})}}});
  return setup;
}

}  // namespace ombrel::voice
