#pragma once

// The service's own settings record: the web client's theme and switches, the
// agent platform's address, the activity log limit, the default agent and the
// model defaults. The store holds exactly one, under `config`.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "records/platform/agents.hpp"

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

OMBREL_JSON_DECLARE_CODEC(ombrel::records::AppConfig);
