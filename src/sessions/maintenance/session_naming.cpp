#include "sessions/maintenance/session_naming.hpp"

#include "core/text/text.hpp"
#include "store/app_store.hpp"
#include "tovrin/native/native_classify.hpp"

namespace ombrel::sessions {

namespace {

bool in_set(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// `text` without the scalars of `set` at either end.
std::string_view strip_set(std::string_view text, std::u32string_view set) {
  while (!text.empty()) {
    core::Utf8Step step = core::utf8_decode_at(text, 0);
    if (!step.valid || !in_set(step.scalar, set)) break;
    text.remove_prefix(step.length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && !core::is_char_boundary(text, start)) --start;
    core::Utf8Step step = core::utf8_decode_at(text, start);
    if (!step.valid || start + step.length != text.size() || !in_set(step.scalar, set)) break;
    text.remove_suffix(step.length);
  }
  return text;
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    core::Utf8Step step = core::utf8_decode_at(text, pos);
    const bool space = step.valid && core::is_white_space(step.scalar);
    if (!space && !in_word) ++words;
    in_word = !space;
    pos += step.length;
  }
  return words;
}

constexpr std::u32string_view kTitleQuotes = U"\"'*_`\u2018\u2019\u201C\u201D";
constexpr std::u32string_view kTitlePunctuation = U"-.:;\u2014";

}  // namespace

bool is_placeholder_title(std::string_view name) {
  std::string_view trimmed = core::trim(name);
  if (core::ascii_iequals(trimmed, "New chat")) return true;
  return trimmed.size() > 8 && core::ascii_iequals(trimmed.substr(0, 9), "chat with");
}

bool apply_derived_title_if_placeholder(store::AppStore& store, std::string_view session_id, std::string_view text) {
  auto title = tovrin::derive_session_title(text);
  if (!title) return false;
  auto it = store.sessions.find(std::string(session_id));
  if (it == store.sessions.end() || !is_placeholder_title(it->second.name)) return false;
  it->second.name = std::move(*title);
  return true;
}

std::vector<std::pair<std::string, std::string>> placeholder_title_candidates(const store::AppStore& store) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, session] : store.sessions) {
    if (!is_placeholder_title(session.name)) continue;
    auto messages = store.messages.find(id);
    if (messages == store.messages.end()) continue;
    for (const auto& m : messages->second) {
      if (m.role != records::MessageRole::user) continue;
      if (tovrin::derive_session_title(m.content)) {
        out.emplace_back(id, m.content);
        break;
      }
    }
  }
  return out;
}

std::optional<std::string> clean_model_title(std::string_view answer) {
  std::optional<std::string_view> first;
  std::string_view rest = answer;
  while (!first) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim(line);
    if (!line.empty() && !line.starts_with("session_id:") && !line.starts_with("Session:") &&
        !line.starts_with("\u254E")) {
      first = line;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!first) return std::nullopt;
  std::string_view line = *first;
  if (core::ascii_lower(line.substr(0, 6)) == "title:") line = core::trim(line.substr(6));
  line = strip_set(line, kTitleQuotes);
  line = strip_set(line, kTitlePunctuation);
  line = core::trim(line);
  if (line.size() < 4 || line.size() > 80 || is_placeholder_title(line)) return std::nullopt;
  const std::string lower = core::ascii_lower(line);
  if (lower.starts_with("here ") || lower.starts_with("sure")) return std::nullopt;
  if (lower.find("concise title") != std::string::npos || lower.find("chatgpt-style") != std::string::npos) {
    return std::nullopt;
  }
  const std::size_t words = count_words(line);
  if (words < 2 || words > 8) return std::nullopt;
  return std::string(core::truncate_scalars(line, 64));
}

std::string build_session_title_prompt(std::string_view first_message) {
  std::string prompt =
      "Generate a concise ChatGPT-style title for this Ombrel chat.\n"
      "\n"
      "Rules:\n"
      "- 2-6 words.\n"
      "- Specific to the user request.\n"
      "- No quotes, markdown, emoji, trailing punctuation, or label like 'Title:'.\n"
      "- Return only the title.\n"
      "\n"
      "Conversation:\n";
  prompt += core::trim(core::truncate_scalars(first_message, kTitlePromptMessageChars));
  return prompt;
}

}  // namespace ombrel::sessions
