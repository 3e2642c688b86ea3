#include "records/settings.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::records::AppConfig> {
  using T = ombrel::records::AppConfig;
  static constexpr std::string_view name = "AppConfig";
  static constexpr FieldInfo fields[] = {
      field<&T::theme>("theme").or_default(),
      field<&T::tovrin_url>("tovrin_url").or_default(),
      field<&T::auto_connect>("auto_connect").or_default(),
      field<&T::notifications_enabled>("notifications_enabled").or_default(),
      field<&T::activity_log_max_entries>("activity_log_max_entries").with<UsizeCodec>().or_default(),
      field<&T::default_agent_id>("default_agent_id").or_default(),
      field<&T::sidebar_collapsed>("sidebar_collapsed").or_default(),
      field<&T::model_default_provider>("model_default_provider").or_default(),
      field<&T::model_default_model>("model_default_model").or_default(),
      field<&T::model_fallback_provider>("model_fallback_provider").or_default(),
      field<&T::model_fallback_model>("model_fallback_model").or_default(),
      field<&T::model_fallbacks>("model_fallbacks").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::AppConfig);

namespace ombrel::records {

AppConfig default_app_config() {
  AppConfig config;
  config.tovrin_url = std::string(kDefaultTovrinUrl);
  return config;
}

}  // namespace ombrel::records
