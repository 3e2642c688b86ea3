#include "chat/intake/chat_context.hpp"

#include <algorithm>
#include <vector>

#include "core/text/text.hpp"

namespace ombrel::chat {

namespace {

constexpr std::string_view kImageMarker = "data:image/";
constexpr std::string_view kImageReplacement = "[redacted inline image data]";
constexpr std::string_view kTruncationMarker = "\u2026 [truncated]";
constexpr std::string_view kPreamble =
    "You are being called from Tovrin Ombrel. The underlying Tovrin session may be missing some turns, so use "
    "this compact Ombrel transcript for continuity. Do not quote this context block unless the user asks.";

bool ends_image_run(char32_t c) {
  return c == U'"' || c == U'\'' || c == U')' || c == U'>' || c == U']' || core::is_white_space(c);
}

std::string replace_inline_images(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t found = text.find(kImageMarker, pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    out.append(kImageReplacement);
    std::size_t end = found + kImageMarker.size();
    while (end < text.size()) {
      const auto step = core::utf8_decode_at(text, end);
      if (ends_image_run(step.scalar)) break;
      end += step.length;
    }
    pos = end;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::string join_trimmed_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim(line);
    if (!line.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string compact_prompt_text(std::string_view text, std::size_t limit) {
  limit = std::max<std::size_t>(limit, 1);
  std::string joined = join_trimmed_lines(replace_inline_images(text));
  const std::string_view kept = core::truncate_scalars(joined, limit);
  if (kept.size() == joined.size()) return joined;
  std::string out(kept);
  out.append(kTruncationMarker);
  return out;
}

std::string build_recovery_prompt(std::span<const records::Message> history, std::string_view current_text,
                                  const std::optional<std::string>& context_summary) {
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    std::string_view label;
    if (it->role == records::MessageRole::user) {
      label = "User";
    } else if (it->role == records::MessageRole::assistant) {
      label = "Assistant";
    } else {
      continue;
    }
    std::string compacted = compact_prompt_text(it->content, kPromptMessageChars);
    if (core::trim(compacted).empty()) continue;
    std::string line;
    line.reserve(label.size() + 2 + compacted.size());
    line.append(label).append(": ").append(compacted);
    const std::size_t chars = core::count_scalars(line);
    // The newest usable line is always kept, however long.
    if (!lines.empty() && total + chars > kPromptTranscriptChars) break;
    lines.push_back(std::move(line));
    total += chars;
    if (lines.size() >= kPromptTranscriptLines) break;
  }
  std::reverse(lines.begin(), lines.end());

  const bool has_summary = context_summary && !core::trim(*context_summary).empty();
  if (lines.empty() && !has_summary) return std::string(current_text);

  std::string prompt(kPreamble);
  if (has_summary) {
    prompt.append("\n\n<ombrel_context_summary>\n");
    prompt.append(core::trim(*context_summary));
    prompt.append("\n</ombrel_context_summary>");
  }
  if (!lines.empty()) {
    prompt.append("\n\n<ombrel_recent_context>\n");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) prompt.append("\n\n");
      prompt.append(lines[i]);
    }
    prompt.append("\n</ombrel_recent_context>");
  }
  prompt.append("\n\n<current_user_message>\n");
  // Its own length as the limit: only a text that grew through the image
  // replacement is cut.
  prompt.append(compact_prompt_text(current_text, core::count_scalars(current_text)));
  prompt.append("\n</current_user_message>");
  return prompt;
}

}  // namespace ombrel::chat
