#pragma once

// Creating, deleting and listing the platform's profiles, through its
// profile HTTP API or its command-line tool, behind one interface; and
// bringing the stored agent list in line with a fresh profile list.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/env/env_fields.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"
#include "store/handle.hpp"

namespace ombrel::tovrin {

// One profile as the platform lists it.
struct ProfileInventoryEntry {
  std::string name;
  bool is_default = false;
  friend bool operator==(const ProfileInventoryEntry&, const ProfileInventoryEntry&) = default;
};
using TovrinProfile = ProfileInventoryEntry;

// The create route's body.
struct CreateAgentProfilePayload {
  std::string name;
  std::optional<std::string> clone_from;
};

// definitive is false only when the profile API is not configured or could
// not be reached: the caller may then try the command line instead.
struct ProfileAdminError {
  std::string message;
  bool definitive = true;
};

template <class T>
using ProfileResult = std::expected<T, ProfileAdminError>;

inline constexpr std::string_view kProfileIdMessage =
    "Profile id must be 1-64 lowercase letters, digits, hyphens, or underscores";

// Trimmed and ASCII-lower-cased, then 1 to 64 bytes of [a-z0-9_-] starting
// with a letter or digit.
ProfileResult<std::string> validate_profile_id(std::string_view text);

// invalid_input for "must be 1-64" or "cannot be deleted", else conflict for
// "409" or "already exists", else upstream; the message unchanged.
core::Error map_profile_api_error(std::string message);

class ProfileAdmin {
 public:
  virtual ~ProfileAdmin() = default;
  virtual bool has_profile_api() const = 0;
  virtual boost::asio::awaitable<ProfileResult<void>> create_profile_via_api(CreateAgentProfilePayload payload) = 0;
  virtual boost::asio::awaitable<ProfileResult<void>> delete_profile_via_api(std::string name) = 0;
  virtual boost::asio::awaitable<ProfileResult<std::vector<TovrinProfile>>> list_profiles_via_api() = 0;
  virtual boost::asio::awaitable<ProfileResult<void>> create_profile_via_cli(CreateAgentProfilePayload payload) = 0;
  virtual boost::asio::awaitable<ProfileResult<void>> delete_profile_via_cli(std::string name) = 0;
  virtual boost::asio::awaitable<ProfileResult<std::vector<TovrinProfile>>> list_profiles_via_cli() = 0;
};

// Where the profile client goes: its command line and the profile API's
// base URL (none: the API is not configured).
struct ProfileApiTarget {
  std::string cli = "tovrin";
  std::optional<std::string> base_url;
};

class ProfileApiClient final : public ProfileAdmin {
 public:
  // The profile API's requests run on `pool`, which outlives the client.
  explicit ProfileApiClient(core::BlockingPool& pool, ProfileApiTarget target = {})
      : cli(std::move(target.cli)), base_url(std::move(target.base_url)), pool_(pool) {}

  std::string cli = "tovrin";
  std::optional<std::string> base_url;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  std::chrono::steady_clock::duration cli_deadline = std::chrono::seconds(15);
  // Replies and command output beyond these are refused.
  std::size_t max_reply_bytes = 1024 * 1024;
  std::size_t max_output_bytes = 8 * 1024 * 1024;

  bool has_profile_api() const override { return base_url.has_value(); }
  boost::asio::awaitable<ProfileResult<void>> create_profile_via_api(CreateAgentProfilePayload payload) override;
  boost::asio::awaitable<ProfileResult<void>> delete_profile_via_api(std::string name) override;
  boost::asio::awaitable<ProfileResult<std::vector<TovrinProfile>>> list_profiles_via_api() override;
  boost::asio::awaitable<ProfileResult<void>> create_profile_via_cli(CreateAgentProfilePayload payload) override;
  boost::asio::awaitable<ProfileResult<void>> delete_profile_via_cli(std::string name) override;
  boost::asio::awaitable<ProfileResult<std::vector<TovrinProfile>>> list_profiles_via_cli() override;

  // One request to the profile API: a 2xx reply's body, trimmed, once it
  // has been checked to be one JSON value (empty stands for null).
  boost::asio::awaitable<ProfileResult<std::string>> profile_api_request(std::string method, std::string path,
                                                                         std::optional<std::string> body);
  // The command line; its trimmed standard output on exit status 0.
  boost::asio::awaitable<ProfileResult<std::string>> run_profile_cli(std::vector<std::string> args);

 private:
  core::BlockingPool& pool_;
};

// The variables the profile client is built from, as start-up read them.
struct ProfileApiVariables {
  std::optional<std::string> cli;
  std::optional<std::string> profile_api_url;
  std::optional<std::string> dashboard_url;
  std::optional<std::string> ombrel_dashboard_url;

  static constexpr auto fields() {
    using F = core::EnvField<ProfileApiVariables>;
    return std::array{
        F{"TOVRIN_CLI", &ProfileApiVariables::cli},
        F{"TOVRIN_PROFILE_API_URL", &ProfileApiVariables::profile_api_url},
        F{"TOVRIN_DASHBOARD_URL", &ProfileApiVariables::dashboard_url},
        F{"OMBREL_TOVRIN_DASHBOARD_URL", &ProfileApiVariables::ombrel_dashboard_url},
    };
  }
};

// TOVRIN_CLI (unchanged when not blank) or "tovrin"; the first of
// TOVRIN_PROFILE_API_URL, TOVRIN_DASHBOARD_URL and
// OMBREL_TOVRIN_DASHBOARD_URL that is not empty once trimmed and stripped of
// trailing "/".
ProfileApiTarget profile_api_target(const ProfileApiVariables& vars);

std::vector<TovrinProfile> parse_profile_list_output(std::string_view output);

// "404 Not Found".
std::string status_with_reason(long status);

// Under the store's write lock: agents whose profile is gone leave the list
// and every group; new profiles arrive as idle assistants. "kivo" stays.
// `profile_dirs` are the ids the last scan found under profiles/: an
// inventory name matches them without regard to case, and the folder's
// spelling is kept.
void sync_agents_with_profiles(store::AppStore& store, const std::vector<TovrinProfile>& profiles,
                               const std::vector<std::string>& profile_dirs, const core::Clock& clock);

}  // namespace ombrel::tovrin

OMBREL_JSON_DECLARE_CODEC(ombrel::tovrin::ProfileInventoryEntry);

OMBREL_JSON_DECLARE_CODEC(ombrel::tovrin::CreateAgentProfilePayload);
