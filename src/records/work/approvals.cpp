#include "records/work/approvals.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/text.hpp"
#include "json/record.hpp"
#include "redaction/registry.hpp"

// The field tables: only this file instantiates the codec for them.
namespace ombrel::json {

template <>
struct Record<records::ApprovalRecord> {
  using T = records::ApprovalRecord;
  static constexpr std::string_view name = "ApprovalRecord";
  static constexpr FieldInfo fields[] = {
      field<&T::approval_id>("approval_id"),
      field<&T::protocol>("protocol"),
      field<&T::version>("version"),
      field<&T::profile>("profile"),
      field<&T::session_id>("session_id"),
      field<&T::run_id>("run_id"),
      field<&T::child_pid>("child_pid"),
      field<&T::label>("label"),
      field<&T::description>("description"),
      field<&T::choices>("choices"),
      field<&T::created_at>("created_at"),
      field<&T::expires_at>("expires_at"),
      field<&T::approval_class>("approval_class"),
      field<&T::status>("status"),
      field<&T::resolved_at>("resolved_at"),
  };
};

template <>
struct Record<records::CommandResult> {
  using T = records::CommandResult;
  static constexpr std::string_view name = "CommandResult";
  static constexpr FieldInfo fields[] = {
      field<&T::ok>("ok"),         field<&T::command>("command"),     field<&T::stdout_text>("stdout"),
      field<&T::stderr_text>("stderr"), field<&T::exit_code>("exit_code"),
  };
};

template <>
struct Record<records::CliProbeResult> {
  using T = records::CliProbeResult;
  static constexpr std::string_view name = "CliProbeResult";
  static constexpr FieldInfo fields[] = {
      field<&T::ok>("ok"),
      field<&T::command>("command"),
      field<&T::stdout_text>("stdout"),
      field<&T::stderr_text>("stderr"),
  };
};

template <>
struct Record<records::SecretCatalogView> {
  using T = records::SecretCatalogView;
  static constexpr std::string_view name = "SecretCatalogView";
  static constexpr FieldInfo fields[] = {
      field<&T::key>("key"),
      field<&T::name>("name"),
      field<&T::label>("label"),
      field<&T::service>("service"),
      field<&T::purpose>("purpose"),
      field<&T::usage_notes>("usage_notes"),
      field<&T::scope>("scope"),
      field<&T::available>("available"),
      field<&T::present>("present"),
      field<&T::path_label>("path_label"),
      field<&T::updated_at>("updated_at").omit_when_absent(),
      field<&T::category>("category").omit_when_absent(),
      field<&T::signup_url>("signup_url").omit_when_absent(),
      field<&T::description>("description").omit_when_absent(),
  };
};

template <>
struct Record<records::GatewayListener> {
  using T = records::GatewayListener;
  static constexpr std::string_view name = "GatewayListener";
  static constexpr FieldInfo fields[] = {
      field<&T::host>("host"),
      field<&T::port>("port"),
      field<&T::base_url>("base_url"),
      field<&T::platforms>("platforms"),
  };
};

template <>
struct Record<records::GatewayCallbackUrl> {
  using T = records::GatewayCallbackUrl;
  static constexpr std::string_view name = "GatewayCallbackUrl";
  static constexpr FieldInfo fields[] = {
      field<&T::platform>("platform"),
      field<&T::url_masked>("url_masked"),
  };
};

template <>
struct Record<records::GatewayTopologyProfile> {
  using T = records::GatewayTopologyProfile;
  static constexpr std::string_view name = "GatewayTopologyProfile";
  static constexpr FieldInfo fields[] = {
      field<&T::profile>("profile"),
      field<&T::served>("served"),
      field<&T::serving>("serving"),
      field<&T::ingress_path>("ingress_path"),
      field<&T::callback_urls>("callback_urls"),
  };
};

template <>
struct Record<records::CronNotepadEntry> {
  using T = records::CronNotepadEntry;
  static constexpr std::string_view name = "CronNotepadEntry";
  static constexpr FieldInfo fields[] = {
      field<&T::key>("key"),
      field<&T::value>("value"),
      field<&T::value_bytes>("value_bytes"),
      field<&T::entry_bytes>("entry_bytes"),
      field<&T::updated_at>("updated_at"),
  };
};

template <>
struct Record<records::CronNotepadListing> {
  using T = records::CronNotepadListing;
  static constexpr std::string_view name = "CronNotepadListing";
  static constexpr FieldInfo fields[] = {
      field<&T::entries>("entries"),
      field<&T::used_bytes>("used_bytes"),
      field<&T::max_total_bytes>("max_total_bytes"),
      field<&T::max_value_bytes>("max_value_bytes"),
      field<&T::max_key_chars>("max_key_chars"),
      field<&T::values_redacted>("values_redacted"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ApprovalRecord);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::CommandResult);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::CliProbeResult);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::SecretCatalogView);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayListener);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayCallbackUrl);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::GatewayTopologyProfile);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::CronNotepadEntry);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::CronNotepadListing);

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

namespace ombrel::records {

CommandResult failed_command_result(std::string_view command_label, std::string_view message) {
  CommandResult result;
  result.command = redaction::redact_text(command_label, redaction::PathPolicy::Basename, true).text;
  result.stderr_text = redaction::redact_text(message, redaction::PathPolicy::Basename, true).text;
  result.ok = false;
  return result;
}

}  // namespace ombrel::records
