// The skills' texts from the platform: a SKILL.md's one-line description
// from its front matter, the bundled manifest's skill names, and the hub
// script's finished run (its exit, standard output and standard error,
// separated by a NUL byte) as the search or browse answer. The first byte
// picks the reader; for a run it also picks the script and the exit code.
// Beyond "no crash" it checks that
// - a description is one line, and empty without a front matter;
// - a manifest name is trimmed, not empty and holds no ":" or line feed;
// - a run that failed answers its fixed status and text with the whole
//   standard error; a run that ended well answers exactly the JSON value of
//   its output, or the fixed decode refusal.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "http/error_status.hpp"
#include "json/codec.hpp"
#include "skills/files/installed_skills.hpp"
#include "skills/files/manifest.hpp"
#include "skills/skills_hub.hpp"

namespace {

using namespace ombrel;
namespace process = core::process;

bool has_front_matter_line(std::string_view text) {
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (core::trim(text.substr(at, end - at)) == "---") return true;
    at = end + 1;
  }
  return false;
}

void description(std::string_view text) {
  const std::string d = skills::skill_description(text);
  FUZZ_CHECK(d.find('\n') == std::string::npos);
  if (core::is_valid_utf8(text)) FUZZ_CHECK(core::is_valid_utf8(d));
  if (!has_front_matter_line(text)) FUZZ_CHECK(d.empty());
}

void manifest(std::string_view text) {
  for (const std::string& name : skills::parse_skill_manifest(text)) {
    FUZZ_CHECK(!name.empty() && name == core::trim(name));
    FUZZ_CHECK(name.find_first_of(":\n") == std::string::npos);
  }
}

void hub_run(std::uint8_t selector, std::string_view text) {
  const auto script = (selector & 1) != 0 ? skills::HubScript::browse : skills::HubScript::search;
  const std::string verb = script == skills::HubScript::browse ? "browse" : "search";
  const auto nul = text.find('\0');
  process::RunOutput output;
  output.stdout_bytes = std::string(text.substr(0, nul));
  if (nul != std::string_view::npos) output.stderr_bytes = std::string(text.substr(nul + 1));
  const int code = (selector >> 1) % 4 == 0 ? 0 : (selector >> 1) % 4;
  output.status.raw = code << 8;
  output.stdout_truncated = (selector & 0x40) != 0;
  const auto answer = skills::read_hub_run(script, output);
  if (code != 0) {
    FUZZ_CHECK(!answer && http::common_error_statuses.status(answer.error().code) == 502);
    FUZZ_CHECK(answer.error().message == "Skills hub " + verb + " failed: " + core::utf8_lossy(output.stderr_bytes));
    return;
  }
  const auto value = json::parse(output.stdout_bytes);
  if (!answer) {
    FUZZ_CHECK(http::common_error_statuses.status(answer.error().code) == 500);
    FUZZ_CHECK(answer.error().message.starts_with("Failed to decode hub " + verb + " JSON: "));
    FUZZ_CHECK(output.stdout_truncated || !value);
    return;
  }
  FUZZ_CHECK(!output.stdout_truncated && value && json::dump(*value) == json::dump(*answer));
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      description(text);
      break;
    case 1:
      manifest(text);
      break;
    default:
      hub_run(static_cast<std::uint8_t>(data[0] / 3), text);
      break;
  }
  return 0;
}
