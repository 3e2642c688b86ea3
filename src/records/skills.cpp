#include "records/skills.hpp"

#include <algorithm>

namespace ombrel::records {

std::size_t effective_hub_page(const SkillHubBrowseRequest& r) { return std::max<std::size_t>(r.page.value_or(1), 1); }

std::size_t effective_hub_size(const SkillHubBrowseRequest& r) {
  return std::clamp<std::size_t>(r.size.value_or(kHubBrowseDefaultSize), 1, kHubBrowseMaxSize);
}

std::string_view effective_hub_source(const SkillHubBrowseRequest& r) {
  return r.source ? std::string_view(*r.source) : std::string_view("all");
}

}  // namespace ombrel::records
