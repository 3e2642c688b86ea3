#include "agents/editing/agent_editor.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/error_status.hpp"
#include "tovrin/files/config_file.hpp"
#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "store/app_store.hpp"
#include "store/commit.hpp"
#include "tovrin/agents/agent_registry.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/files/model_catalog.hpp"
#include "tovrin/agents/persona.hpp"
#include "voice/voice_settings.hpp"

namespace ombrel::agents {

namespace asio = boost::asio;

namespace {

using records::ModelDefaultPair;
using EditResult = core::Result<records::AgentStatus>;

constexpr std::size_t kMaxAvatarEncoded = 699'052;
constexpr std::size_t kMaxAvatarBytes = 512 * 1024;
constexpr std::size_t kMaxFallbackPairs = 5;
constexpr std::size_t kAvatarsJsonCap = std::size_t{16} << 20;
constexpr std::array<std::string_view, 3> kAvatarExtensions = {"webp", "png", "jpg"};

core::Error bad_request(std::string message) { return {std::move(message), core::ErrorCode::invalid_input}; }

bool is_non_blank_string(const json::Value& v) { return v.is_string() && !core::trim(v.get_ref<const std::string&>()).empty(); }

// "bio", "role", "provider" and "model": a non-blank string is kept as sent,
// anything else clears the field.
std::optional<std::string> non_blank_or_cleared(const json::Value& v) {
  if (is_non_blank_string(v)) return v.get<std::string>();
  return std::nullopt;
}

std::string string_or_empty(const json::Value* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool has_magic(std::string_view bytes, std::string_view extension) {
  if (extension == "png") return bytes.size() >= 8 && bytes.starts_with("\x89PNG\r\n\x1a\n");
  if (extension == "jpg") return bytes.size() >= 3 && bytes.starts_with("\xff\xd8\xff");
  return bytes.size() >= 13 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

// ---------------------------------------------------------------------------
// What a body asks for, read and checked before anything changes.

enum class VoiceChange { keep, remove, set };

struct EditPlan {
  json::Value body = json::Value::object();
  std::optional<std::string> soul_content;
  VoiceChange voice = VoiceChange::keep;
  std::string voice_id;
  bool voice_work_given = false;
  std::optional<voice::VoiceWork> voice_work;  // none: removed
  std::optional<AvatarImage> picture;
  bool route_change = false;
  std::optional<std::vector<ModelDefaultPair>> new_chain;  // "fallbacks" was an array

  const json::Value* member(std::string_view name) const {
    auto found = body.find(name);
    return found == body.end() ? nullptr : &*found;
  }
};

core::Result<void> read_voice(EditPlan& plan) {
  const json::Value* v = plan.member("voice");
  if (!v) return {};
  if (v->is_null() || (v->is_string() && core::trim(v->get_ref<const std::string&>()).empty())) {
    plan.voice = VoiceChange::remove;
    return {};
  }
  if (!v->is_string() || !voice::classify_voice_id(v->get_ref<const std::string&>())) {
    return std::unexpected(bad_request("voice must be one of the live voices (GPT-Live, Grok or Gemini)"));
  }
  plan.voice = VoiceChange::set;
  plan.voice_id = v->get<std::string>();
  return {};
}

core::Result<void> read_voice_work(EditPlan& plan) {
  const json::Value* v = plan.member("voice_work");
  if (!v) return {};
  plan.voice_work_given = true;
  if (v->is_null()) return {};
  // Only an object: the array form the record's reader also takes is no
  // settings object.
  std::expected<voice::VoiceWork, std::string> work = std::unexpected(std::string());
  if (v->is_object()) work = voice::parse_voice_work(*v);
  if (!work) return std::unexpected(bad_request("voice_work must be {provider, model, reasoning, quick}"));
  for (auto* text : {&work->provider, &work->model, &work->reasoning}) {
    if (*text && core::trim(**text).empty()) text->reset();
  }
  if (auto valid = voice::validate_voice_work(*work); !valid) return std::unexpected(bad_request(valid.error()));
  plan.voice_work = std::move(*work);
  return {};
}

// The usable pairs of an array of {provider, model}, trimmed.
std::vector<ModelDefaultPair> usable_pairs(const json::Value& array) {
  std::vector<ModelDefaultPair> out;
  for (const auto& item : array) {
    if (!item.is_object()) continue;
    auto provider = item.find("provider");
    auto model = item.find("model");
    if (provider == item.end() || model == item.end() || !is_non_blank_string(*provider) ||
        !is_non_blank_string(*model)) {
      continue;
    }
    out.push_back({std::string(core::trim(provider->get_ref<const std::string&>())),
                   std::string(core::trim(model->get_ref<const std::string&>()))});
  }
  return out;
}

core::Result<void> read_files_and_route(EditPlan& plan, std::string_view agent_id) {
  if (const json::Value* avatar = plan.member("avatar");
      avatar && is_non_blank_string(*avatar) && avatar->get_ref<const std::string&>().starts_with("data:")) {
    auto image = decode_agent_avatar_data_url(agent_id, avatar->get_ref<const std::string&>());
    if (!image) return std::unexpected(bad_request(std::move(image.error())));
    plan.picture = std::move(*image);
  }
  plan.route_change = plan.member("provider") || plan.member("model") || plan.member("fallbacks");
  if (const json::Value* fallbacks = plan.member("fallbacks"); fallbacks && fallbacks->is_array()) {
    plan.new_chain = usable_pairs(*fallbacks);
    if (plan.new_chain->size() > kMaxFallbackPairs) {
      return std::unexpected(bad_request("at most 5 fallback provider/model options are supported"));
    }
  }
  if (plan.soul_content && !is_soul_md_agent_id(agent_id)) {
    return std::unexpected(bad_request("Invalid agent profile id for SOUL.md persistence"));
  }
  return {};
}

core::Result<EditPlan> read_edit_plan(json::Value body, std::string_view agent_id) {
  EditPlan plan;
  if (body.is_object()) plan.body = std::move(body);
  if (const json::Value* soul = plan.member("soul_md")) {
    auto content = soul->is_object() ? soul->find("content") : soul->end();
    if (!soul->is_object() || content == soul->end() || !content->is_string()) {
      return std::unexpected(bad_request("soul_md.content must be a string"));
    }
    plan.soul_content = content->get<std::string>();
  }
  if (auto read = read_voice(plan); !read) return std::unexpected(std::move(read.error()));
  if (auto read = read_voice_work(plan); !read) return std::unexpected(std::move(read.error()));
  if (auto read = read_files_and_route(plan, agent_id); !read) return std::unexpected(std::move(read.error()));
  return plan;
}

// ---------------------------------------------------------------------------
// The catalogue checks, with no lock held.

struct CatalogCheck {
  const AgentRoutes& routes;
  std::string agent_id;
  std::optional<json::Value> catalogue;

  asio::awaitable<core::Result<void>> check(std::string_view provider, std::string_view model) {
    if (!tovrin::is_valid_agent_profile_id(agent_id)) {
      co_return std::unexpected(bad_request(std::string(tovrin::kInvalidAgentProfileIdMessage)));
    }
    if (!catalogue) {
      catalogue = co_await tovrin::run_model_catalog_script(*routes.pool, *routes.diag, routes.layout, agent_id,
                                                            tovrin::model_catalog_timeout(routes.duration_scale));
    }
    auto checked = tovrin::check_model_selection(*catalogue, provider, model);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return core::Result<void>{};
  }
};

asio::awaitable<std::optional<records::AgentStatus>> copy_agent(const AgentRoutes& routes, const std::string& id) {
  auto locked = co_await routes.store->store()->read();
  auto found = locked->agents.find(id);
  if (found == locked->agents.end()) co_return std::nullopt;
  co_return found->second;
}

core::Error agent_not_found(std::string_view id) {
  return {fmt::format("Agent not found: {}", id), core::ErrorCode::not_found};
}

asio::awaitable<core::Result<void>> check_route(const AgentRoutes& routes, const EditPlan& plan,
                                                CatalogCheck& catalog) {
  auto record = co_await copy_agent(routes, catalog.agent_id);
  if (!record) co_return std::unexpected(agent_not_found(catalog.agent_id));
  const json::Value* provider = plan.member("provider");
  const json::Value* model = plan.member("model");
  const std::string checked_provider = provider && provider->is_string() ? provider->get<std::string>()
                                                                         : record->provider.value_or("");
  const std::string checked_model = model && model->is_string() ? model->get<std::string>() : record->model.value_or("");
  if (auto ok = co_await catalog.check(checked_provider, checked_model); !ok) co_return ok;
  if (const json::Value* fallbacks = plan.member("fallbacks"); fallbacks && fallbacks->is_array()) {
    for (const auto& item : *fallbacks) {
      const json::Value* p = item.is_object() && item.contains("provider") ? &item.at("provider") : nullptr;
      const json::Value* m = item.is_object() && item.contains("model") ? &item.at("model") : nullptr;
      if (auto ok = co_await catalog.check(string_or_empty(p), string_or_empty(m)); !ok) co_return ok;
    }
  }
  co_return core::Result<void>{};
}

// ---------------------------------------------------------------------------
// The file work, under the editor's lock and no store lock.

struct FileOutcome {
  std::optional<std::string> avatar_url;  // the uploaded picture's normalised form
  bool route_written = false;
  std::optional<std::string> masked_soul;
};

// The provider and model the record holds once the body's are applied.
std::pair<std::optional<std::string>, std::optional<std::string>> route_after(const EditPlan& plan,
                                                                              const records::AgentStatus& record) {
  auto provider = record.provider;
  auto model = record.model;
  if (const json::Value* p = plan.member("provider")) provider = non_blank_or_cleared(*p);
  if (const json::Value* m = plan.member("model")) model = non_blank_or_cleared(*m);
  return {std::move(provider), std::move(model)};
}

core::Result<bool> write_route(const AgentRoutes& routes, const EditPlan& plan, const records::AgentStatus& record) {
  if (!plan.route_change) return false;
  auto [provider, model] = route_after(plan, record);
  const bool named = (provider && !provider->empty()) || (model && !model->empty());
  if (!plan.new_chain && !named) return false;
  auto updated = tovrin::update_profile_model_route(*routes.layout, record.id, provider.value_or(""), model.value_or(""),
                                            plan.new_chain, *routes.clock, *routes.file_system);
  if (!updated) {
    return std::unexpected(
        core::Error{fmt::format("Agent {} model config was not saved: {}", record.id, updated.error()),
                    core::ErrorCode::unspecified});
  }
  routes.diag->line(fmt::format("Agent {} model config persisted: {} (backup: {})", record.id, updated->message,
                                updated->backup.value_or("none")));
  return true;
}

core::Result<FileOutcome> write_files(const AgentRoutes& routes, const EditPlan& plan,
                                      const records::AgentStatus& record) {
  FileOutcome out;
  const std::string avatars = tovrin::agent_avatars_dir(routes.data_dir);
  if (plan.picture) {
    auto url = store_agent_avatar(avatars, record.id, *plan.picture);
    if (!url) return std::unexpected(bad_request(std::move(url.error())));
    out.avatar_url = std::move(*url);
  } else if (plan.member("avatar")) {
    const json::Value* avatar = plan.member("avatar");
    if (!is_non_blank_string(*avatar) || !avatar->get_ref<const std::string&>().starts_with("data:")) {
      remove_agent_avatar_files(avatars, record.id);
    }
  }
  auto route = write_route(routes, plan, record);
  if (!route) return std::unexpected(std::move(route.error()));
  out.route_written = *route;
  if (plan.soul_content) {
    if (auto dir = write_agent_soul_md(*routes.layout, record.id, *plan.soul_content); !dir) {
      return std::unexpected(std::move(dir.error()));
    }
    out.masked_soul = tovrin::mask_soul_text(*plan.soul_content);
  }
  if (plan.member("avatar")) remove_agent_avatars_json_entry(*routes.layout, record.id, *routes.diag);
  return out;
}

// ---------------------------------------------------------------------------
// The record, under the store's write lock.

json::Value& metadata_object(records::AgentStatus& agent) {
  if (!agent.metadata || !agent.metadata->get().is_object()) agent.metadata = json::Value::object();
  return *agent.metadata;
}

void drop_empty_metadata(records::AgentStatus& agent) {
  if (agent.metadata && agent.metadata->get().is_object() && agent.metadata->get().empty()) agent.metadata.reset();
}

json::Value voice_work_value(const voice::VoiceWork& work) {
  json::Value out = json::Value::object();
  if (work.provider) out["provider"] = *work.provider;
  if (work.model) out["model"] = *work.model;
  if (work.reasoning) out["reasoning"] = *work.reasoning;
  if (work.quick) out["quick"] = *work.quick;
  return out;
}

void apply_display_fields(records::AgentStatus& agent, const EditPlan& plan, const FileOutcome& files) {
  if (const json::Value* name = plan.member("name"); name && name->is_string()) agent.name = name->get<std::string>();
  if (const json::Value* bio = plan.member("bio")) agent.bio = non_blank_or_cleared(*bio);
  if (const json::Value* role = plan.member("role")) agent.role = non_blank_or_cleared(*role);
  if (const json::Value* avatar = plan.member("avatar")) {
    agent.avatar = files.avatar_url ? files.avatar_url : non_blank_or_cleared(*avatar);
  }
}

void apply_route_fields(records::AgentStatus& agent, const EditPlan& plan, const FileOutcome& files) {
  auto [provider, model] = route_after(plan, agent);
  agent.provider = std::move(provider);
  agent.model = std::move(model);
  if (!files.route_written) return;
  agent.model = tovrin::normalize_route_model(agent.provider.value_or(""), agent.model.value_or(""));
  if (plan.new_chain) agent.model_fallbacks = *plan.new_chain;
}

void apply_voice_and_persona(records::AgentStatus& agent, const EditPlan& plan, const FileOutcome& files) {
  if (const json::Value* caps = plan.member("capabilities"); caps && caps->is_array()) {
    agent.capabilities.clear();
    for (const auto& item : *caps) {
      if (item.is_string()) agent.capabilities.push_back(item.get<std::string>());
    }
  }
  if (plan.voice != VoiceChange::keep) {
    json::Value& meta = metadata_object(agent);
    if (plan.voice == VoiceChange::set) {
      meta["voice"] = plan.voice_id;
    } else {
      meta.erase("voice");
    }
    drop_empty_metadata(agent);
  }
  if (plan.voice_work_given) {
    json::Value& meta = metadata_object(agent);
    json::Value value = plan.voice_work ? voice_work_value(*plan.voice_work) : json::Value::object();
    if (value.empty()) {
      meta.erase("voice_work");
    } else {
      meta["voice_work"] = std::move(value);
    }
    drop_empty_metadata(agent);
  }
  if (files.masked_soul) agent.metadata = tovrin::refresh_agent_metadata_with(std::move(agent.metadata), files.masked_soul);
}

asio::awaitable<EditResult> apply_and_save(const AgentRoutes& routes, const std::string& id, const EditPlan& plan,
                                           const FileOutcome& files) {
  auto committed = co_await routes.store->commit(
      [&](store::AppStore& app) -> store::Mutated<std::optional<records::AgentStatus>> {
        auto found = app.agents.find(id);
        if (found == app.agents.end()) return store::unchanged(std::optional<records::AgentStatus>());
        records::AgentStatus& agent = found->second;
        apply_display_fields(agent, plan, files);
        apply_route_fields(agent, plan, files);
        apply_voice_and_persona(agent, plan, files);
        return {std::optional<records::AgentStatus>(agent), true};
      },
      store::Durability::sync);
  if (!committed.value) co_return std::unexpected(agent_not_found(id));
  if (!committed.saved)
    co_return std::unexpected(core::Error{committed.saved.error().message, core::ErrorCode::unspecified});
  co_return std::move(*committed.value);
}

}  // namespace

std::expected<AvatarImage, std::string> decode_agent_avatar_data_url(std::string_view agent_id,
                                                                     std::string_view data_url) {
  if (!tovrin::is_valid_agent_profile_id(agent_id)) return std::unexpected(std::string(tovrin::kInvalidAgentProfileIdMessage));
  const auto comma = data_url.find(',');
  if (!data_url.starts_with("data:") || comma == std::string_view::npos) {
    return std::unexpected(std::string("Profile picture must be an uploaded image"));
  }
  std::string_view header = data_url.substr(5, comma - 5);
  if (!header.ends_with(";base64")) return std::unexpected(std::string("Profile picture must be base64 encoded"));
  header.remove_suffix(7);
  AvatarImage image;
  if (header == "image/png") {
    image.extension = "png";
  } else if (header == "image/jpeg") {
    image.extension = "jpg";
  } else if (header == "image/webp") {
    image.extension = "webp";
  } else {
    return std::unexpected(std::string("Profile picture must be a PNG, JPEG or WebP image"));
  }
  image.media_type = std::string(header);
  const std::string_view data = data_url.substr(comma + 1);
  if (data.size() > kMaxAvatarEncoded) return std::unexpected(std::string("Profile picture is too large"));
  auto bytes = core::base64_decode(core::trim(data));
  if (!bytes) return std::unexpected(std::string("Profile picture is not valid base64"));
  if (bytes->size() > kMaxAvatarBytes) return std::unexpected(std::string("Profile picture is too large"));
  if (!has_magic(*bytes, image.extension)) {
    return std::unexpected(std::string("Profile picture content does not match its image type"));
  }
  image.bytes = std::move(*bytes);
  return image;
}

std::expected<std::string, std::string> store_agent_avatar(std::string_view avatars_dir, std::string_view agent_id,
                                                           const AvatarImage& image) {
  const std::filesystem::path dir(avatars_dir);
  const std::filesystem::path target = dir / fmt::format("{}.{}", agent_id, image.extension);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  bool saved = !ec;
  if (saved) {
    auto lock = tovrin::lock_platform_file(target);
    saved = core::write_file_atomic(target, image.bytes, tovrin::file_mode_or_default(target)).has_value();
  }
  if (!saved) return std::unexpected(std::string("Could not save the profile picture"));
  for (auto extension : kAvatarExtensions) {
    if (extension != image.extension) (void)core::remove_file(dir / fmt::format("{}.{}", agent_id, extension));
  }
  return fmt::format("data:{};base64,{}", image.media_type, core::base64_encode(image.bytes));
}

std::expected<std::string, std::string> save_agent_avatar_data_url(std::string_view avatars_dir,
                                                                   std::string_view agent_id,
                                                                   std::string_view data_url) {
  auto image = decode_agent_avatar_data_url(agent_id, data_url);
  if (!image) return std::unexpected(std::move(image.error()));
  return store_agent_avatar(avatars_dir, agent_id, *image);
}

void remove_agent_avatar_files(std::string_view avatars_dir, std::string_view agent_id) {
  if (!tovrin::is_valid_agent_profile_id(agent_id)) return;
  for (auto extension : kAvatarExtensions) {
    (void)core::remove_file(std::filesystem::path(avatars_dir) / fmt::format("{}.{}", agent_id, extension));
  }
}

bool is_soul_md_agent_id(std::string_view agent_id) {
  return !agent_id.empty() && agent_id != "." && agent_id != ".." && agent_id.find('/') == std::string_view::npos &&
         agent_id.find('\\') == std::string_view::npos;
}

core::Result<std::string> write_agent_soul_md(const tovrin::Layout& layout, std::string_view agent_id,
                                              std::string_view content) {
  if (!is_soul_md_agent_id(agent_id)) return std::unexpected(bad_request("Invalid agent profile id for SOUL.md persistence"));
  const std::string dir = layout.profile_home(agent_id).first;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        core::Error{"Failed to prepare agent profile directory: " + ec.message(), core::ErrorCode::unspecified});
  const std::filesystem::path target = tovrin::ProfileHome(dir).soul_file();
  auto lock = tovrin::lock_platform_file(target);
  core::AtomicWriteStep step = core::AtomicWriteStep::open_folder;
  if (auto written = core::write_file_atomic(target, content, tovrin::file_mode_or_default(target), &step); !written) {
    const bool renaming = step == core::AtomicWriteStep::rename || step == core::AtomicWriteStep::sync_folder;
    return std::unexpected(core::Error{
        (renaming ? "Failed to persist SOUL.md: " : "Failed to write SOUL.md temp file: ") + written.error().message,
        core::ErrorCode::unspecified});
  }
  return dir;
}

void remove_agent_avatars_json_entry(const tovrin::Layout& layout, std::string_view agent_id,
                                     const core::DiagOutput& diag) {
  const std::filesystem::path file = layout.agent_avatars();
  auto lock = tovrin::lock_platform_file(file);
  auto text = core::read_file(file, kAvatarsJsonCap);
  if (!text) return;
  auto listed = json::parse(*text);
  if (!listed || !listed->is_object() || listed->erase(std::string(agent_id)) == 0) return;
  if (auto written = core::write_file_atomic(file, json::to_pretty_text(*listed), tovrin::file_mode_or_default(file)); !written) {
    diag.line(fmt::format("Failed to update agent_avatars.json: {}", written.error().message));
  }
}

asio::awaitable<EditResult> update_agent(const AgentRoutes& routes, std::string agent_id, json::Value body) {
  auto plan = read_edit_plan(std::move(body), agent_id);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  CatalogCheck catalog{routes, agent_id, std::nullopt};
  if (plan->voice_work && plan->voice_work->provider && plan->voice_work->model) {
    if (auto ok = co_await catalog.check(*plan->voice_work->provider, *plan->voice_work->model); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
  }
  if (plan->route_change) {
    if (auto ok = co_await check_route(routes, *plan, catalog); !ok) co_return std::unexpected(std::move(ok.error()));
  }
  // One edit's files at a time; the store is locked only to copy the record
  // and, at the end, to apply the changes.
  core::SemaphorePermit permit = co_await routes.editor_lock->acquire();
  auto record = co_await copy_agent(routes, agent_id);
  if (!record) co_return std::unexpected(agent_not_found(agent_id));
  auto files = co_await core::blocking(
      *routes.pool, [&routes, &plan, record = std::move(*record)] { return write_files(routes, *plan, record); });
  if (!files) co_return std::unexpected(std::move(files.error()));
  co_return co_await apply_and_save(routes, agent_id, *plan, *files);
}

}  // namespace ombrel::agents
