#include "api/routes/public_routes.hpp"

#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "store/paths.hpp"

namespace ombrel::api {

namespace {

namespace asio = boost::asio;

struct BuildInfoRead {
  std::string path;
  core::Result<std::string> text;
};

// The reason part of a read failure: core::read_file words its errors as
// "cannot read <path>: <reason>", and the reply names the path itself.
std::string failure_reason(const std::string& message, const std::string& path) {
  const std::string prefix = "cannot read " + path + ": ";
  if (message.starts_with(prefix)) return message.substr(prefix.size());
  return message;
}

}  // namespace

http::Handler health_handler() {
  return [](http::Request&) -> asio::awaitable<http::Reply> {
    co_return http::Reply(200, std::string(http::kTextPlainUtf8), "ok");
  };
}

http::Handler build_info_handler(std::string dist_dir, core::BlockingPool& pool) {
  return [dist_dir = std::move(dist_dir), &pool](http::Request&) -> asio::awaitable<http::Reply> {
    // Read afresh on every request: a rebuilt web client is served without a restart.
    BuildInfoRead read = co_await core::blocking(pool, [dist_dir] {
      std::string path = store::join_path(dist_dir, "build-info.json");
      auto text = core::read_file(path, kBuildInfoLimit);
      return BuildInfoRead{std::move(path), std::move(text)};
    });
    if (!read.text) {
      co_return http::error_response(
          404, "build-info.json is not available at " + read.path + ": " +
                   failure_reason(read.text.error().message, read.path));
    }
    if (!core::is_valid_utf8(*read.text)) {
      co_return http::error_response(404, "build-info.json is not available at " + read.path +
                                              ": stream did not contain valid UTF-8");
    }
    if (auto parsed = json::parse(*read.text); !parsed) {
      co_return http::error_response(
          502, "build-info.json is not valid JSON at " + read.path + ": " + parsed.error().text());
    }
    co_return http::json_reply(std::move(*read.text));
  };
}

http::Handler well_known_descriptor_handler() {
  return [](http::Request&) -> asio::awaitable<http::Reply> {
    co_return http::json_reply(std::string(kWellKnownDescriptor));
  };
}

void register_core_public_routes(http::Router& router, const std::string& dist_dir,
                                 const core::ServiceContext& context) {
  router.get("/health", health_handler());
  router.get("/build-info.json", build_info_handler(dist_dir, context.blocking));
  router.get("/.well-known/tovrin-ombrel.json", well_known_descriptor_handler());
}

}  // namespace ombrel::api
