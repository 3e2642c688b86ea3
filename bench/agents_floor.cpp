// The floor of GET /api/agents, for bench/agents_http.sh to load beside the
// real server:
//   bench_agents_floor --serve --port P --root DIR --avatars DIR --reply FILE [--boundary on|off]
// serves GET /health ("ok") and GET /floor, which does only what the
// listing cannot leave out when nothing changed: on the blocking pool, one
// stat of the default agent's config.yaml and SOUL.md under --root and of
// the three avatar names of every agent of the reply under --avatars (the
// lookups that decide whether what was parsed before still holds), then
// the reply's bytes from FILE (a listing the real server sent), copied into
// each reply. No session check and no store. With the reply boundary and
// CORS over everything as the service assembles them; "--boundary off"
// leaves the boundary out.

#include "serve.hpp"
#include "core/runtime/blocking.hpp"
#include "http/routing/cors.hpp"
#include "http/redaction/redaction_boundary.hpp"
#include "http/routing/router.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace ombrel;

struct Floor {
  std::vector<std::string> paths;
  std::string reply;
};

std::shared_ptr<const Floor> load_floor(const std::string& root, const std::string& avatars, const std::string& file) {
  auto floor = std::make_shared<Floor>();
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  floor->reply = text.str();
  floor->paths = {root + "/config.yaml", root + "/SOUL.md"};
  for (const auto& agent : nlohmann::json::parse(floor->reply)) {
    for (const char* extension : {".webp", ".png", ".jpg"}) {
      floor->paths.push_back(avatars + "/" + agent.at("id").get<std::string>() + extension);
    }
  }
  return floor;
}

http::Router application(std::shared_ptr<const Floor> floor, bool with_boundary) {
  http::Router app;
  app.get("/health", [](http::Request&) -> asio::awaitable<http::Reply> { co_return http::text_reply(200, "ok"); });
  app.get("/floor", [floor](http::Request&) -> asio::awaitable<http::Reply> {
    co_await core::blocking([floor] {
      int regular = 0;
      for (const auto& path : floor->paths) {
        struct stat st{};
        regular += ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      }
      return regular;
    });
    co_return http::json_reply(std::string(floor->reply));
  });
  app.layer(http::cors_layer(http::CorsPolicy{{"ombrel://app", "http://localhost:1420"}}));
  if (with_boundary) app.layer(http::redaction_boundary_middleware());
  return app;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--serve") {
    std::fprintf(stderr, "usage: %s --serve --port P --root DIR --avatars DIR --reply FILE [--boundary on|off]\n",
                 argv[0]);
    return 2;
  }
  std::uint16_t port = 0;
  std::string root, avatars, reply;
  bool with_boundary = true;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    if (key == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    if (key == "--root") root = argv[i + 1];
    if (key == "--avatars") avatars = argv[i + 1];
    if (key == "--reply") reply = argv[i + 1];
    if (key == "--boundary") with_boundary = std::string_view(argv[i + 1]) != "off";
  }
  return bench::serve_until_signal("bench_agents_floor", application(load_floor(root, avatars, reply), with_boundary),
                                   port, [](std::uint16_t bound, std::size_t threads) {
                                     std::printf("listening on 127.0.0.1:%u with %zu worker threads\n", bound, threads);
                                   });
}
