#pragma once

// Request bodies of the skill routes: a skill file's new content and the
// skills hub's search, browse and identifier requests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace ombrel::records {

// Body of PUT /api/skills/:skill_name/files/*file_path.
struct SkillFileWriteRequest {
  std::string content;
};

// Body of POST /api/skills/hub/search and /api/skills/hub/search-structured.
struct SkillHubSearchRequest {
  std::string query;  // may be empty
};

// Body of POST /api/skills/hub/inspect and /api/skills/hub/install.
struct SkillHubIdentifierRequest {
  std::string identifier;
};

// Body of POST /api/skills/hub/browse-structured; see the effective_* helpers
// for what an absent or out-of-range value means.
struct SkillHubBrowseRequest {
  std::optional<std::size_t> page;
  std::optional<std::size_t> size;
  std::optional<std::string> source;
};

inline constexpr std::size_t kHubBrowseDefaultSize = 20;
inline constexpr std::size_t kHubBrowseMaxSize = 100;

// Absent or 0 gives 1.
std::size_t effective_hub_page(const SkillHubBrowseRequest& r);
// Absent gives 20; otherwise clamped to 1..100.
std::size_t effective_hub_size(const SkillHubBrowseRequest& r);
// Absent gives "all".
std::string_view effective_hub_source(const SkillHubBrowseRequest& r);

}  // namespace ombrel::records

namespace ombrel::json {

namespace detail {
// An optional machine-word integer: null or a missing key is absent.
struct OptionalUsizeCodec {
  using T = std::optional<std::size_t>;
  static void read(Reader& r, T& out) {
    if (r.peek() == 'n') {
      r.read_null();
      out.reset();
      return;
    }
    UsizeCodec::read(r, out.emplace());
  }
  static void from_value(const Value& v, T& out) {
    if (detail::is_null(v)) {
      out.reset();
      return;
    }
    UsizeCodec::from_value(v, out.emplace());
  }
  static void write(Writer& w, const T& v) {
    if (v) {
      UsizeCodec::write(w, *v);
    } else {
      w.null();
    }
  }
  static void to_value(const T& v, Value& out) {
    if (v) {
      UsizeCodec::to_value(*v, out);
    } else {
      detail::set_null(out);
    }
  }
};
}  // namespace detail

}  // namespace ombrel::json

OMBREL_JSON_DECLARE_CODEC(ombrel::records::SkillFileWriteRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::SkillHubSearchRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::SkillHubIdentifierRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::SkillHubBrowseRequest);
