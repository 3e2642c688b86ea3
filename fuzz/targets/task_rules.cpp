// The import of the platform's RULES.md into rules, and the rules listing.
// Beyond "no crash" it checks that
// - every section gives a rule with a title, its trimmed body as content, a
//   category from the fixed set and non-blank tags;
// - the rules, written again as "## " sections, import as the same titles,
//   contents, categories and tags;
// - the listing is a JSON array that reads back as the same rules.

#include <set>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"
#include "records/activity.hpp"
#include "tasks/rules.hpp"

namespace {

using namespace ombrel;

const core::Clock& fixed_clock() {
  static const core::ManualClock c;
  return c;
}

void check_rule(const records::Rule& rule) {
  static const std::set<std::string, std::less<>> kCategories = {"drive-org", "file-naming", "agent-behavior",
                                                                 "operational", "custom"};
  FUZZ_CHECK(!core::trim(rule.title).empty());
  FUZZ_CHECK(rule.title.find('\n') == std::string::npos);
  FUZZ_CHECK(core::trim(rule.content) == rule.content);
  FUZZ_CHECK(kCategories.contains(rule.category));
  for (const auto& tag : rule.tags) FUZZ_CHECK(!tag.empty() && core::trim(tag) == tag);
}

bool same_rule(const records::Rule& a, const records::Rule& b) {
  return a.title == b.title && a.content == b.content && a.category == b.category && a.tags == b.tags;
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);
  // The file is read only when it is UTF-8.
  if (!core::is_valid_utf8(text)) return 0;
  const auto rules = tasks::parse_rules_markdown(text, fixed_clock());
  std::string markdown;
  records::RuleMap map;
  for (const auto& rule : rules) {
    check_rule(rule);
    // Lines end in "\r\n": a line's own carriage return before it is kept.
    markdown += "## " + rule.title + "\r\n";
    for (char c : rule.content) {
      if (c == '\n') markdown += '\r';
      markdown += c;
    }
    markdown += "\r\n\r\n";
    map.emplace(rule.id, rule);
  }
  const auto again = tasks::parse_rules_markdown(markdown, fixed_clock());
  FUZZ_CHECK(again.size() == rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) FUZZ_CHECK(same_rule(again[i], rules[i]));

  const auto listed = json::from_text<std::vector<records::Rule>>(tasks::rules_listing_text(map));
  FUZZ_CHECK(listed.has_value());
  FUZZ_CHECK(listed->size() == map.size());
  for (const auto& rule : *listed) {
    const auto it = map.find(rule.id);
    FUZZ_CHECK(it != map.end());
    FUZZ_CHECK(same_rule(rule, it->second));
  }
  return 0;
}
