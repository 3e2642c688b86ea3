#pragma once

// The review-comment service: resolves a code-host comment link into the
// context of a review task. Its settings are read once at start-up (a
// process's environment cannot change from outside, so the token read at
// start is the token of every request); the code host's two origins are
// constants that only a test replaces.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/env/env_fields.hpp"
#include "core/service_context.hpp"
#include "http/routing/route_sets.hpp"
#include "review/context.hpp"

namespace ombrel::review {

inline constexpr std::string_view kGithubRestBase = "https://api.github.com";

// The token variables as start-up read them; the first that is set and
// valid UTF-8 decides (see github_token).
struct GithubTokenVariables {
  std::optional<std::string> github_token;
  std::optional<std::string> gh_token;
  std::optional<std::string> ombrel_github_token;

  static constexpr auto fields() {
    return std::array{core::EnvField<GithubTokenVariables>{"GITHUB_TOKEN", &GithubTokenVariables::github_token},
                      core::EnvField<GithubTokenVariables>{"GH_TOKEN", &GithubTokenVariables::gh_token},
                      core::EnvField<GithubTokenVariables>{"OMBREL_GITHUB_TOKEN",
                                                           &GithubTokenVariables::ombrel_github_token}};
  }
};

struct ReviewSettings {
  GithubTokenVariables tokens;
  // The certificate authorities the code host is verified against, in
  // place of the system's (OMBREL_TLS_CA_FILE).
  std::optional<std::string> ca_file;
  // Connecting, sending and the whole reply of one exchange.
  std::chrono::milliseconds fetch_limit{std::chrono::seconds(12)};
};

struct CodeHostBases {
  std::string rest{kGithubRestBase};
  std::string web{kGithubWebBase};
};

// The token: the first variable that is set and valid UTF-8, trimmed; none
// when that one is blank (the later ones are not consulted).
std::optional<std::string> github_token(const GithubTokenVariables& vars);

class ReviewService : public std::enable_shared_from_this<ReviewService> {
 public:
  ReviewService(const core::ServiceContext& context, ReviewSettings settings, CodeHostBases bases = {});

  // POST /api/review-comments/resolve on the main router.
  void register_routes(http::RouteSets& routes) const;

  const core::ServiceContext& context() const { return context_; }
  const ReviewSettings& settings() const { return settings_; }
  const CodeHostBases& bases() const { return bases_; }
  const std::optional<std::string>& token() const { return token_; }

 private:
  const core::ServiceContext& context_;
  ReviewSettings settings_;
  CodeHostBases bases_;
  std::optional<std::string> token_;
};

}  // namespace ombrel::review
