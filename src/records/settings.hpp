#pragma once

// The service's own settings record: the web client's theme and switches, the
// agent platform's address, the activity log limit, the default agent and the
// model defaults. The store holds exactly one, under `config`.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "records/agents.hpp"

namespace ombrel::records {

inline constexpr std::string_view kDefaultTheme = "tovrin-official";
inline constexpr std::string_view kDefaultTovrinUrl = "http://127.0.0.1:8642";
inline constexpr std::size_t kDefaultActivityLogMaxEntries = 1000;

// Member values are what a missing key reads as. `tovrin_url` reads as absent
// when missing; only default_app_config() fills it in.
struct AppConfig {
  std::string theme{kDefaultTheme};
  std::optional<std::string> tovrin_url;
  bool auto_connect = true;
  bool notifications_enabled = true;
  std::size_t activity_log_max_entries = kDefaultActivityLogMaxEntries;
  std::optional<std::string> default_agent_id;
  bool sidebar_collapsed = false;
  std::string model_default_provider = "kimi-coding";
  std::string model_default_model = "kimi-k2.7-code";
  std::string model_fallback_provider = "openai-codex";
  std::string model_fallback_model = "gpt-5.5";
  std::vector<ModelDefaultPair> model_fallbacks;
};

// The record a store without settings (or a fresh store) starts with: the
// read defaults plus the agent platform at its loopback address.
AppConfig default_app_config();

}  // namespace ombrel::records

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
