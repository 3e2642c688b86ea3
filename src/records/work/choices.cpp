#include "records/work/choices.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
namespace ombrel::json {

template <>
struct Record<records::TovrinCronSchedule> {
  static constexpr std::string_view name = "TovrinCronSchedule";
  static constexpr FieldInfo fields[] = {field<&records::TovrinCronSchedule::expr>("expr")};
};

template <>
struct Record<records::TovrinIntervalSchedule> {
  static constexpr std::string_view name = "TovrinIntervalSchedule";
  static constexpr FieldInfo fields[] = {field<&records::TovrinIntervalSchedule::minutes>("minutes")};
};

template <>
struct Record<records::TovrinApprovalDecisionPayload> {
  using T = records::TovrinApprovalDecisionPayload;
  static constexpr std::string_view name = "TovrinApprovalDecisionPayload";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::approval_id>("approval_id"), field<&T::profile>("profile"), field<&T::session_id>("session_id"),
      field<&T::run_id>("run_id"),           field<&T::decision>("decision"),
  };
};

template <>
struct Record<records::TtsRequest> {
  using T = records::TtsRequest;
  static constexpr std::string_view name = "TtsRequest";
  static constexpr FieldInfo fields[] = {
      field<&T::text>("text"),
      field<&T::provider>("provider"),
      field<&T::voice>("voice"),
      field<&T::format>("format"),
      field<&T::speed>("speed"),
      field<&T::language>("language"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_CODEC_FROM(ombrel::records::TovrinCronSchedule,
                              ombrel::json::detail::ObjectOnlyRecordCodec<ombrel::records::TovrinCronSchedule>);
OMBREL_JSON_DEFINE_CODEC_FROM(ombrel::records::TovrinIntervalSchedule,
                              ombrel::json::detail::ObjectOnlyRecordCodec<ombrel::records::TovrinIntervalSchedule>);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::TovrinApprovalDecisionPayload);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::TtsRequest);
