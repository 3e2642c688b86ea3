#include "records/approvals.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace ombrel::records {

std::string command_timeout_text(std::uint64_t limit_seconds) {
  return fmt::format("fixed Tovrin command timed out after {}s", limit_seconds);
}

std::string bound_cli_probe_output(std::string text) {
  if (text.size() <= kCliProbeOutputMaxBytes) return text;
  // Cutting inside a multi-byte character would leave invalid UTF-8 in a
  // reply; the kept prefix is never longer than the limit.
  std::size_t keep = core::truncate_bytes(text, kCliProbeOutputMaxBytes).size();
  text.resize(keep);
  text.append(kCliProbeTruncationNote);
  return text;
}

CronNotepadListing make_cron_notepad_listing(std::vector<CronNotepadItem> items, bool with_values) {
  std::sort(items.begin(), items.end(),
            [](const CronNotepadItem& a, const CronNotepadItem& b) { return a.key < b.key; });
  CronNotepadListing listing;
  listing.values_redacted = !with_values;
  listing.entries.reserve(items.size());
  for (CronNotepadItem& item : items) {
    CronNotepadEntry& entry = listing.entries.emplace_back();
    entry.value_bytes = item.value.size();
    entry.entry_bytes = item.key.size() + item.value.size();
    listing.used_bytes += entry.entry_bytes;
    entry.key = std::move(item.key);
    if (with_values) entry.value = std::move(item.value);
    entry.updated_at = std::move(item.updated_at);
  }
  return listing;
}

}  // namespace ombrel::records
