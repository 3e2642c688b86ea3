#include "records/platform/skills.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
namespace ombrel::json {

template <>
struct Record<records::SkillFileWriteRequest> {
  static constexpr std::string_view name = "SkillFileWriteRequest";
  static constexpr FieldInfo fields[] = {field<&records::SkillFileWriteRequest::content>("content")};
};

template <>
struct Record<records::SkillHubSearchRequest> {
  static constexpr std::string_view name = "SkillHubSearchRequest";
  static constexpr FieldInfo fields[] = {field<&records::SkillHubSearchRequest::query>("query")};
};

template <>
struct Record<records::SkillHubIdentifierRequest> {
  static constexpr std::string_view name = "SkillHubIdentifierRequest";
  static constexpr FieldInfo fields[] = {field<&records::SkillHubIdentifierRequest::identifier>("identifier")};
};

template <>
struct Record<records::SkillHubBrowseRequest> {
  using T = records::SkillHubBrowseRequest;
  static constexpr std::string_view name = "SkillHubBrowseRequest";
  static constexpr FieldInfo fields[] = {
      field<&T::page>("page").with<detail::OptionalUsizeCodec>(),
      field<&T::size>("size").with<detail::OptionalUsizeCodec>(),
      field<&T::source>("source"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::SkillFileWriteRequest);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::SkillHubSearchRequest);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::SkillHubIdentifierRequest);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::SkillHubBrowseRequest);

namespace ombrel::records {

std::size_t effective_hub_page(const SkillHubBrowseRequest& r) { return std::max<std::size_t>(r.page.value_or(1), 1); }

std::size_t effective_hub_size(const SkillHubBrowseRequest& r) {
  return std::clamp<std::size_t>(r.size.value_or(kHubBrowseDefaultSize), 1, kHubBrowseMaxSize);
}

std::string_view effective_hub_source(const SkillHubBrowseRequest& r) {
  return r.source ? std::string_view(*r.source) : std::string_view("all");
}

}  // namespace ombrel::records
