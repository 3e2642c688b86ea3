#include "redaction/command_output.hpp"

#include <array>

#include "core/text/text.hpp"
#include "redaction/registry.hpp"

namespace ombrel::redaction {
namespace {

constexpr std::array<std::string_view, 8> kCredentialWords{
    "api key", "api_key", "authorization", "token", "password", "passwd", "secret", "auth file",
};

constexpr std::array<std::string_view, 6> kPathPrefixes{
    "/home/", "/root/", "/tmp/", "/var/", "/mnt/", "~/.tovrin/",
};

constexpr std::string_view kAuthorizationMask = ": ***";
constexpr std::string_view kColonMask = ": [redacted]";
constexpr std::string_view kEqualsMask = " = [redacted]";
constexpr std::string_view kSensitiveLineMask = "[redacted sensitive line]";
constexpr std::string_view kPathMask = "[redacted path]";

bool ends_path(std::string_view text, std::size_t pos, std::size_t& length) {
  const char c = text[pos];
  switch (c) {
    case '"':
    case '\'':
    case ')':
    case ',':
    case ';':
    case ']':
    case '}':
      length = 1;
      return true;
    default:
      break;
  }
  const core::Utf8Step step = core::utf8_decode_at(text, pos);
  length = step.length;
  return step.valid && core::is_white_space(step.scalar);
}

std::string mask_paths(std::string_view line) {
  std::string out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t earliest = std::string_view::npos;
    std::size_t prefix_len = 0;
    for (std::string_view prefix : kPathPrefixes) {
      const std::size_t at = line.find(prefix, pos);
      if (at < earliest) {
        earliest = at;
        prefix_len = prefix.size();
      }
    }
    if (earliest == std::string_view::npos) break;
    out.append(line, pos, earliest - pos);
    out.append(kPathMask);
    std::size_t end = earliest + prefix_len;
    while (end < line.size()) {
      std::size_t len = 1;
      if (ends_path(line, end, len)) break;
      end += len;
    }
    pos = end;
  }
  out.append(line.substr(std::min(pos, line.size())));
  return out;
}

std::string head_with_mask(std::string_view line, std::size_t separator, std::string_view mask) {
  std::string out(core::trim_end(line.substr(0, separator)));
  out.append(mask);
  return out;
}

}  // namespace

std::vector<std::string_view> split_output_lines(std::string_view text, std::size_t max_lines) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size() && lines.size() < max_lines) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string redact_sensitive_text(std::string_view line) {
  const std::string lowered = core::ascii_lower(line);
  bool credential = false;
  for (std::string_view word : kCredentialWords) {
    if (lowered.find(word) != std::string::npos) {
      credential = true;
      break;
    }
  }
  if (!credential) return mask_paths(line);

  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const bool authorization = lowered.find("authorization") != std::string::npos;
    return head_with_mask(line, colon, authorization ? kAuthorizationMask : kColonMask);
  }
  const std::size_t equals = line.find('=');
  if (equals != std::string_view::npos) return head_with_mask(line, equals, kEqualsMask);
  return std::string(kSensitiveLineMask);
}

std::string redact_output_line(std::string_view line) {
  std::string masked = redact_sensitive_text(line);
  std::string_view suffix;
  for (std::string_view mask : {kColonMask, kEqualsMask, kAuthorizationMask}) {
    if (std::string_view(masked).ends_with(mask)) {
      suffix = mask;
      break;
    }
  }
  masked.resize(masked.size() - suffix.size());
  std::string out = redact_owned_text(std::move(masked), PathPolicy::Basename, true).text;
  out.append(suffix);
  return out;
}

std::string redact_text_lines(std::string_view text) {
  // Only the lines that are kept are ever looked at.
  const std::vector<std::string_view> lines = split_output_lines(text, kCommandOutputLineLimit);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out.push_back('\n');
    out.append(redact_output_line(lines[i]));
  }
  return out;
}

}  // namespace ombrel::redaction
