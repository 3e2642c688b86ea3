#include "tovrin/native/native_classify.hpp"

#include <sys/stat.h>

#include <array>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "core/text/text.hpp"
#include "core/text/unicode.hpp"
#include "store/paths.hpp"
#include "tovrin/files/native_files.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::tovrin {

using Json = nlohmann::json;

namespace {

template <class J>
const J& member(const J& doc, std::string_view key) {
  static const J kNull;
  if (!doc.is_object()) return kNull;
  auto it = doc.find(key);
  return it == doc.end() ? kNull : *it;
}

template <class J>
bool has_key(const J& doc, std::string_view key) {
  return doc.is_object() && doc.find(key) != doc.end();
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool is_stop_word(std::string_view lower) {
  static constexpr std::array<std::string_view, 42> kStopWords = {
      "a",     "i",     "an",    "or",    "to",    "of",    "in",     "on",    "up",    "by",    "at",
      "is",    "be",    "me",    "my",    "we",    "it",    "as",     "the",   "and",   "but",   "for",
      "why",   "are",   "was",   "can",   "you",   "our",   "with",   "from",  "were",  "been",  "help",
      "your",  "this",  "that",  "being", "could", "would", "about",  "should", "please"};
  if (lower.empty() || lower.size() > 6) return false;
  for (auto w : kStopWords) {
    if (w == lower) return true;
  }
  return false;
}

// Strips from both ends the code points for which `strip` holds.
template <class Pred>
std::string_view strip_chars(std::string_view s, Pred strip) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto step = core::utf8_decode_at(s, begin);
    if (!strip(step.scalar)) break;
    begin += step.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && !core::is_char_boundary(s, start)) --start;
    auto step = core::utf8_decode_at(s, start);
    if (!strip(step.scalar)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    auto step = core::utf8_decode_at(s, i);
    bool space = step.valid && core::is_white_space(step.scalar);
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += step.length;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

bool all_ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The last normal component of a path, when it is valid UTF-8.
std::string_view file_name_of(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (last == ".." || !core::is_valid_utf8(last)) return {};
  return last;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

std::string default_native_title(std::string_view session_id) { return fmt::format("Tovrin session {}", session_id); }

std::optional<std::string> derive_session_title(std::string_view raw) {
  const std::string text = core::utf8_lossy(raw);
  std::vector<std::string_view> kept;
  for (std::string_view word : split_white_space(text)) {
    word = strip_chars(word, [](char32_t c) { return !(core::is_alphanumeric(c) || c == U'_' || c == U'-'); });
    word = strip_chars(word, [](char32_t c) { return c == U'-'; });
    word = strip_chars(word, [](char32_t c) { return c == U'_'; });
    if (word.empty() || all_ascii_digits(word)) continue;
    if (is_stop_word(core::ascii_lower(word))) continue;
    kept.push_back(word);
    if (kept.size() == 6) break;
  }
  if (kept.size() < 2) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += ' ';
    joined += kept[i];
  }
  std::string_view cut = core::truncate_scalars(joined, 64);
  cut = strip_chars(cut, [](char32_t c) { return !core::is_alphanumeric(c); });
  cut = core::trim(cut);
  if (cut.size() < 4) return std::nullopt;
  auto first = core::utf8_decode_at(cut, 0);
  std::string out = core::upper_full_of(first.scalar);
  out.append(cut.substr(first.length));
  return out;
}

bool is_automation_text(std::string_view text) {
  const std::string s = core::ascii_lower(core::trim(text));
  if (s == "cron" || s == "automation" || s == "automated" || s == "scheduler" || s == "scheduled") return true;
  if (s.starts_with("cron_") || s.starts_with("scheduler_")) return true;
  return contains(s, "_cron_") || contains(s, "-cron-") || contains(s, "scheduled task") ||
         contains(s, "scheduled run");
}

bool is_cron_prompt(std::string_view text) {
  const std::string s = core::ascii_lower(text);
  if (contains(s, "you are running as a scheduled cron job") ||
      contains(s, "delivery: your final response will be automatically delivered") ||
      contains(s, "silent: if there is genuinely nothing new to report") || contains(s, "zuzovevu scheduled cron")) {
    return true;
  }
  return contains(s, "execute the") && contains(s, "skill for this scheduled run");
}

namespace {

template <class Json>
std::optional<std::string> content_text_t(const Json& value);
template <class Json>
std::vector<std::string> native_user_texts_t(const Json& doc);

template <class Json>
std::string native_session_title_t(std::string_view session_id, const Json& doc) {
  for (std::string_view key : {std::string_view("name"), std::string_view("title")}) {
    const Json& v = member(doc, key);
    if (v.is_string()) {
      auto trimmed = core::trim(v.template get_ref<const std::string&>());
      if (!trimmed.empty() && !is_cron_prompt(trimmed)) return std::string(trimmed);
    }
  }
  for (const auto& text : native_user_texts_t(doc)) {
    if (is_cron_prompt(text)) continue;
    if (auto title = derive_session_title(text)) return *title;
  }
  return default_native_title(session_id);
}




template <class Json>
bool metadata_automation_flag_t(const Json& doc) {
  for (std::string_view key : {"automation", "automated", "is_automation", "is_automated", "scheduled"}) {
    const Json& v = member(doc, key);
    if (v.is_boolean() && v.template get<bool>()) return true;
  }
  return false;
}

template <class Json>
bool metadata_automation_field_t(const Json& doc) {
  for (std::string_view key :
       {"source", "platform", "mode", "trigger", "created_by", "run_source", "origin", "profile"}) {
    const Json& v = member(doc, key);
    if (v.is_string() && is_automation_text(v.template get_ref<const std::string&>())) return true;
  }
  return false;
}

template <class Json>
bool metadata_cron_prompt_t(const Json& doc) {
  for (std::string_view key : {"system_prompt", "system", "prompt", "instructions"}) {
    const Json& v = member(doc, key);
    if (v.is_string() && is_cron_prompt(v.template get_ref<const std::string&>())) return true;
  }
  const Json& messages = member(doc, "messages");
  if (!messages.is_array() || messages.empty()) return false;
  int counted = 0;
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    const Json& role = member(m, "role");
    if (!role.is_string()) continue;
    const auto& r = role.template get_ref<const std::string&>();
    if (!core::ascii_iequals(r, "system") && !core::ascii_iequals(r, "user")) continue;
    if (has_key(m, "content")) {
      if (auto text = content_text_t(m.at("content")); text && is_cron_prompt(*text)) return true;
    }
    if (++counted == 3) break;
  }
  return false;
}

template <class Json>
bool nested_metadata_automation_t(const Json& inner) {
  if (metadata_automation_flag_t(inner) || metadata_automation_field_t(inner)) return true;
  for (std::string_view key : {"cron", "scheduler", "schedule", "cron_job", "job_id", "job_name"}) {
    if (has_key(inner, key)) return true;
  }
  return false;
}

template <class Json>
bool detect_cron_metadata_t(std::string_view session_id, std::string_view path, const Json& doc) {
  if (is_automation_text(file_name_of(path))) return true;
  if (is_automation_text(session_id)) return true;
  if (metadata_automation_flag_t(doc) || metadata_automation_field_t(doc)) return true;
  for (std::string_view key : {"cron", "scheduler", "schedule", "cron_job", "job_id", "job_name"}) {
    if (has_key(doc, key)) return true;
  }
  if (metadata_cron_prompt_t(doc)) return true;
  const Json* inner = nullptr;
  if (has_key(doc, "metadata")) inner = &doc.at("metadata");
  else if (has_key(doc, "meta")) inner = &doc.at("meta");
  if (!inner || !inner->is_object()) return false;
  return nested_metadata_automation_t(*inner);
}

template <class Json>
std::optional<std::string> content_text_t(const Json& value) {
  if (value.is_string()) return value.template get<std::string>();
  if (value.is_object()) {
    if (value.contains("text")) return content_text_t(value.at("text"));
    if (value.contains("content")) return content_text_t(value.at("content"));
    return std::nullopt;
  }
  if (value.is_array()) {
    std::string joined;
    for (const Json& part : value) {
      std::optional<std::string> piece;
      if (part.is_string()) {
        piece = part.template get<std::string>();
      } else if (part.is_object()) {
        const Json& text = member(part, "text");
        if (text.is_string()) piece = text.template get<std::string>();
        else if (has_key(part, "content")) piece = content_text_t(part.at("content"));
      }
      if (!piece) continue;
      if (!joined.empty()) joined += ' ';
      joined += *piece;
    }
    if (core::trim(joined).empty()) return std::nullopt;
    return joined;
  }
  return std::nullopt;
}

template <class Json>
std::vector<std::string> native_user_texts_t(const Json& doc) {
  std::vector<std::string> out;
  const Json& messages = member(doc, "messages");
  if (!messages.is_array()) return out;
  for (const Json& m : messages) {
    const Json& role = member(m, "role");
    if (!role.is_string() || !core::ascii_iequals(role.template get_ref<const std::string&>(), "user")) continue;
    if (!has_key(m, "content")) continue;
    if (auto text = content_text_t(m.at("content"))) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

std::string native_session_title(std::string_view session_id, const nlohmann::json& doc) { return native_session_title_t(session_id, doc); }
std::string native_session_title(std::string_view session_id, const nlohmann::ordered_json& doc) { return native_session_title_t(session_id, doc); }
bool metadata_automation_flag(const nlohmann::json& doc) { return metadata_automation_flag_t(doc); }
bool metadata_automation_flag(const nlohmann::ordered_json& doc) { return metadata_automation_flag_t(doc); }
bool metadata_automation_field(const nlohmann::json& doc) { return metadata_automation_field_t(doc); }
bool metadata_automation_field(const nlohmann::ordered_json& doc) { return metadata_automation_field_t(doc); }
bool metadata_cron_prompt(const nlohmann::json& doc) { return metadata_cron_prompt_t(doc); }
bool metadata_cron_prompt(const nlohmann::ordered_json& doc) { return metadata_cron_prompt_t(doc); }
bool nested_metadata_automation(const nlohmann::json& inner) { return nested_metadata_automation_t(inner); }
bool nested_metadata_automation(const nlohmann::ordered_json& inner) { return nested_metadata_automation_t(inner); }
bool detect_cron_metadata(std::string_view session_id, std::string_view path, const nlohmann::json& doc) { return detect_cron_metadata_t(session_id, path, doc); }
bool detect_cron_metadata(std::string_view session_id, std::string_view path, const nlohmann::ordered_json& doc) { return detect_cron_metadata_t(session_id, path, doc); }
std::optional<std::string> content_text(const nlohmann::json& value) { return content_text_t(value); }
std::optional<std::string> content_text(const nlohmann::ordered_json& value) { return content_text_t(value); }
std::vector<std::string> native_user_texts(const nlohmann::json& doc) { return native_user_texts_t(doc); }
std::vector<std::string> native_user_texts(const nlohmann::ordered_json& doc) { return native_user_texts_t(doc); }

std::optional<std::string> provider_from_base_url(std::string_view url) {
  const std::string s = core::ascii_lower(url);
  if (contains(s, "chatgpt.com/backend-api/codex")) return "openai-codex";
  if (contains(s, "openrouter")) return "openrouter";
  if (contains(s, "api.kimi.com/coding") || contains(s, "moonshot")) return "kimi-coding";
  if (contains(s, "minimax")) return "minimax";
  if (contains(s, "anthropic")) return "anthropic";
  if (contains(s, "api.openai.com")) return "openai";
  if (contains(s, "generativelanguage") || contains(s, "googleapis")) return "google";
  if (contains(s, "x.ai")) return "xai";
  if (contains(s, "z.ai") || contains(s, "bigmodel.cn") || contains(s, "glm")) return "zai";
  return std::nullopt;
}

namespace {

bool routed_by_profile_routes(std::string_view profile, const StateDbRow& row) {
  return profile == kDefaultProfileName && first_present_text(row, {"source"}) == "telegram";
}

std::string config_path_in(std::string_view home) {
  return store::join_path(store::join_path(home, ".tovrin"), "config.yaml");
}

}  // namespace

std::string native_agent_id(std::string_view profile, std::string_view agent_id, const StateDbRow& row,
                            ProfileRoutesCache& routes) {
  if (!routed_by_profile_routes(profile, row)) return std::string(agent_id);
  return routed_agent_id(row, routes.routes());
}

std::string native_agent_id(std::string_view profile, std::string_view agent_id, const StateDbRow& row,
                            std::string_view home, const core::DiagOutput& diag) {
  if (!routed_by_profile_routes(profile, row)) return std::string(agent_id);
  return routed_agent_id(row, profile_routes_from_config_in(home, diag));
}

ProfileRoutes profile_routes_from_yaml(std::string_view yaml_text) {
  ProfileRoutes routes;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml_text));
  } catch (const std::exception&) {
    return routes;
  }
  try {
    if (!root.IsMap()) return routes;
    YAML::Node gateway = root["gateway"];
    if (!gateway || !gateway.IsMap()) return routes;
    YAML::Node list = gateway["profile_routes"];
    if (!list || !list.IsSequence()) return routes;
    for (const YAML::Node& item : list) {
      if (!item.IsMap()) continue;
      std::optional<std::string> chat_id = tovrin::yaml_string(item["chat_id"]);
      if (!chat_id) continue;
      std::string target = tovrin::yaml_string(item["profile"]).value_or(std::string(kDefaultProfileName));
      if (target == kDefaultProfileName) target = kDefaultAgentId;
      // Route targets become agent ids that later code joins into paths.
      if (!is_valid_agent_profile_id(target)) continue;
      routes.insert_or_assign(std::move(*chat_id), std::move(target));
    }
  } catch (const std::exception&) {
    return ProfileRoutes{};
  }
  return routes;
}

ProfileRoutes profile_routes_from_config_in(std::string_view home, const core::DiagOutput& diag) {
  const std::string path = config_path_in(home);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto text = read_platform_file(path, kMaxPlatformConfigBytes, diag);
  if (!text) return {};
  return profile_routes_from_yaml(*text);
}

ProfileRoutesCache::ProfileRoutesCache(std::string_view home, const core::DiagOutput& diag)
    : path_(config_path_in(home)), diag_(diag) {}

ProfileRoutes ProfileRoutesCache::routes() {
  const std::string& path = path_;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  {
    std::lock_guard lock(mutex_);
    if (cached_ && dev_ == st.st_dev && ino_ == st.st_ino && size_ == st.st_size &&
        same_time(mtime_, st.st_mtim) && same_time(ctime_, st.st_ctim)) {
      return routes_;
    }
  }
  auto text = read_platform_file(path, kMaxPlatformConfigBytes, diag_);
  if (!text) return {};
  ProfileRoutes routes = profile_routes_from_yaml(*text);
  std::lock_guard lock(mutex_);
  cached_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = st.st_size;
  mtime_ = st.st_mtim;
  ctime_ = st.st_ctim;
  routes_ = routes;
  return routes;
}

std::string routed_agent_id(const StateDbRow& row, const ProfileRoutes& routes) {
  if (auto chat_id = first_present_text(row, {"chat_id"})) {
    if (auto it = routes.find(*chat_id); it != routes.end()) return it->second;
  }
  return std::string(kDefaultAgentId);
}

bool is_native_archived(const StateDbRow& row) {
  if (auto n = first_present_number(row, {"archived"})) return *n != 0;
  if (auto t = first_present_text(row, {"archived"})) {
    std::string lower = core::ascii_lower(*t);
    return lower == "on" || lower == "yes" || lower == "true";
  }
  return false;
}

}  // namespace ombrel::tovrin
