#include "voice/handoff_text.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text/text.hpp"
#include "core/text/unicode.hpp"

namespace ombrel::voice {

namespace {

bool contains_run(const std::vector<std::string>& haystack, const std::vector<std::string>& needle) {
  if (needle.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

bool within_repeat_window(const RecentHandoff& recent, std::chrono::steady_clock::time_point now) {
  if (!recent.finished_at) return true;
  if (*recent.finished_at > now) return true;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *recent.finished_at);
  return whole <= kHandoffRepeatWindow;
}

struct ActivityFamily {
  std::vector<std::string_view> parts;
  std::string_view phrase;
};

const std::array<ActivityFamily, 10>& activity_families() {
  static const std::array<ActivityFamily, 10> families{{
      {{"web_search", "search_web", "websearch", "tavily", "exa_search", "brave_search", "google", "bing"},
       "searching the web"},
      {{"browser", "web_extract", "extract", "fetch", "crawl", "scrape", "open_url", "curl", "wget"},
       "reading web pages"},
      {{"image_generate", "generate_image", "image_gen"}, "making an image"},
      {{"vision", "image", "screenshot", "ocr"}, "looking at images"},
      {{"session_search", "memory", "recall", "ombrel", "history", "kanban", "honcho"},
       "checking notes and past chats"},
      {{"delegate", "subagent", "spawn_agent", "mixture_of_agents"}, "bringing in a helper"},
      {{"read_file", "write_file", "search_files", "list_files", "patch", "edit_file"}, "working with files"},
      {{"terminal", "shell", "bash", "exec", "process", "python", "git", "npm", "cargo"}, "running commands"},
      {{"skill"}, "using a skill"},
      {{"todo", "plan"}, "planning the next steps"},
  }};
  return families;
}

}  // namespace

bool handoff_text_refused(std::string_view text) {
  if (text.size() > kHandoffTextBytes) return true;
  const auto trimmed = core::trim(text);
  return trimmed.empty() || trimmed.front() == '/';
}

std::vector<std::string> handoff_words(std::string_view text) {
  const std::string lower = core::to_lower_full(text);
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < lower.size();) {
    const auto step = core::utf8_decode_at(lower, pos);
    const std::string_view unit(lower.data() + pos, step.length);
    pos += step.length;
    if (step.scalar == U'\'' || step.scalar == U'\u2019') continue;
    if (step.valid && core::is_alphanumeric(step.scalar)) {
      word.append(unit);
      continue;
    }
    if (!word.empty()) words.push_back(std::exchange(word, {}));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_repeat_handoff(std::string_view text, const RecentHandoff& recent, std::chrono::steady_clock::time_point now) {
  if (recent.texts.empty() || !within_repeat_window(recent, now)) return false;
  const auto words = handoff_words(text);
  if (words.empty()) return false;
  for (const auto& stored : recent.texts) {
    const auto earlier = handoff_words(stored);
    if (words == earlier) return true;
    if (words.size() >= 3 && contains_run(earlier, words)) return true;
  }
  return false;
}

std::string_view describe_tool_activity(std::string_view tool_name) {
  std::string name(tool_name);
  for (char& c : name) c = core::ascii_lower(c);
  for (const auto& family : activity_families()) {
    for (const auto part : family.parts) {
      if (name.find(part) != std::string::npos) return family.phrase;
    }
  }
  return "working through the steps";
}

VoiceMessageModel voice_message_model(std::optional<VoiceProvider> provider) {
  switch (provider.value_or(VoiceProvider::openai)) {
    case VoiceProvider::xai:
      return {"xai-grok-voice", "grok-voice-latest"};
    case VoiceProvider::gemini:
      return {"google-gemini-live-voice", "gemini-3.8-live"};
    case VoiceProvider::openai:
      break;
  }
  return {"openai-codex-voice", "gpt-live-1"};
}

}  // namespace ombrel::voice
