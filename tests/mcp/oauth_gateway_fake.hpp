#pragma once

// A gateway OAuth client for tests: answers each path from `replies` (an
// empty JSON object for any other path) and records every request.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mcp/oauth/oauth_client.hpp"

namespace ombrel::test {

class ScriptedOauthGateway final : public mcp::McpOauthHttpClient {
 public:
  boost::asio::awaitable<mcp::McpOauthSendResult> send(mcp::McpOauthHttpRequest request,
                                                  std::optional<http::FetchCancel>) const override {
    std::lock_guard lock(mutex_);
    sent_.push_back(request);
    const auto it = replies.find(request.path);
    if (it == replies.end()) co_return mcp::McpOauthHttpReply{200, "{}"};
    co_return it->second;
  }
  std::vector<mcp::McpOauthHttpRequest> sent_to(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<mcp::McpOauthHttpRequest> out;
    for (const auto& r : sent_) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::map<std::string, mcp::McpOauthSendResult> replies;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<mcp::McpOauthHttpRequest> sent_;
};

}  // namespace ombrel::test
