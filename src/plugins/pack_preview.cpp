#include "plugins/pack_preview.hpp"

#include "json/record.hpp"

namespace ombrel::json {

template <>
struct Record<plugins::PluginPackPreviewRequest> {
  using T = plugins::PluginPackPreviewRequest;
  static constexpr std::string_view name = "PluginPackPreviewRequest";
  static constexpr FieldInfo fields[] = {
      field<&T::source>("source").or_default(),
      field<&T::content>("content"),
  };
};

template <>
struct Record<plugins::PluginPackPreviewReply> {
  using T = plugins::PluginPackPreviewReply;
  static constexpr std::string_view name = "PluginPackPreviewReply";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::generated_at>("generated_at"),
      field<&T::read_only>("read_only"),
      field<&T::supported>("supported"),
      field<&T::source_kind>("source_kind"),
      field<&T::resolved_repo>("resolved_repo"),
      field<&T::subdir>("subdir"),
      field<&T::exact_sha>("exact_sha"),
      field<&T::capabilities>("capabilities"),
      field<&T::config_seed>("config_seed"),
      field<&T::dependencies>("dependencies"),
      field<&T::validation_errors>("validation_errors"),
      field<&T::limitations>("limitations"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::plugins::PluginPackPreviewRequest);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::plugins::PluginPackPreviewReply);

namespace ombrel::plugins {

bool pack_input_too_large(std::string_view trimmed_source, const std::optional<std::string>& content) {
  return trimmed_source.size() > kMaxPackSourceBytes || (content && content->size() > kMaxPackContentBytes);
}

PluginPackPreviewReply classify_plugin_pack(std::string_view trimmed_source, const std::optional<std::string>& content) {
  PluginPackPreviewReply reply;
  if (content && !content->empty()) {
    reply.source_kind = "upload";
  } else if (trimmed_source.empty()) {
    reply.source_kind = "none";
    reply.validation_errors.emplace_back(kPackProvideSource);
  } else if (trimmed_source.starts_with("https://")) {
    reply.source_kind = "https_url";
  } else {
    // Shorter than the scheme, or any other scheme or path.
    reply.source_kind = "unsupported";
    reply.validation_errors.emplace_back(kPackHttpsOnly);
  }
  reply.validation_errors.emplace_back(kPackNoStructuredOutput);
  return reply;
}

}  // namespace ombrel::plugins
