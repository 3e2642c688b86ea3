#pragma once

// What the agent routes are handed at start-up: the store service (every
// change goes through its commit), where the platform keeps its files, the
// avatars folder, and what start-up read from the environment for the
// profile admin client. Copied into each handler as one shared value.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "core/async/semaphore.hpp"
#include "records/platform/agents.hpp"
#include "skills/service.hpp"
#include "store/service.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/agents/profile_admin.hpp"

namespace ombrel::tovrin {
class AgentFileCache;
}

namespace ombrel::agents {

// The JSON text of the group list, with the version of the group table it
// was written from (records::AgentGroupMap::version): the list is sent again
// from it for as long as the table keeps that version.
class GroupListCache {
 public:
  std::shared_ptr<const std::string> find(const records::AgentGroupMap::Version& version) const {
    std::lock_guard lock(mutex_);
    return version && version_ == version ? text_ : nullptr;
  }
  void keep(records::AgentGroupMap::Version version, std::shared_ptr<const std::string> text) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  records::AgentGroupMap::Version version_;
  std::shared_ptr<const std::string> text_;
};

// What the agent routes take from the environment, read once at start-up
// (api/settings/agents_settings.hpp): the profile admin client's command line and the
// profile API's base URL.
struct AgentsSettings {
  std::string profile_cli = "tovrin";
  std::optional<std::string> profile_api_url;
};

struct AgentRoutes {
  store::StoreServicePtr store;
  std::shared_ptr<const tovrin::Layout> layout;
  // The service's data folder: the avatar files are in its agent-avatars.
  std::string data_dir;
  // TOVRIN_CLI and the profile API's base URL as start-up read them.
  AgentsSettings settings;
  // OMBREL_TEST_DURATION_SCALE: shortens the profile API's and the command
  // line's 15-second bounds.
  double duration_scale = 1.0;
  // Stamps the groups; required, and outlives the routes.
  core::Clock* clock = nullptr;
  // Where the platform's files are read and written, and where the edits'
  // lines go; required, and outlive the routes.
  core::BlockingPool* pool = nullptr;
  const core::DiagOutput* diag = nullptr;
  // Where an edit's config backup is created; required by the editor, and
  // outlives the routes.
  core::FileSystem* file_system = nullptr;
  // The platform's effective skills, for the owner broker's slash commands;
  // required there.
  std::shared_ptr<const skills::SkillsService> skills;
  // Held by the agent editor while it writes an agent's files, so two edits
  // never interleave their writes to the platform's files.
  std::shared_ptr<core::Semaphore> editor_lock = std::make_shared<core::Semaphore>(1);
  std::shared_ptr<GroupListCache> group_list = std::make_shared<GroupListCache>();
  // The platform's files as last parsed, while they stay unchanged; none:
  // every listing parses them again.
  std::shared_ptr<tovrin::AgentFileCache> files;
};

// The profile admin client of one request: built from `routes.settings`,
// its bounds scaled, its requests on the routes' pool.
std::shared_ptr<tovrin::ProfileApiClient> request_profile_client(const AgentRoutes& routes);

}  // namespace ombrel::agents
