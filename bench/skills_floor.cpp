// The floor of GET /api/skills, for bench/hot_paths.sh to load beside the
// real server:
//   bench_skills_floor --serve --port P --home DIR --reply FILE [--boundary on|off]
//   bench_skills_floor --once --home DIR
// serves GET /health ("ok") and GET /floor, which makes, on the blocking
// pool, exactly the file-system calls the listing's algorithm needs over the
// platform home DIR/.tovrin, each by its whole path as the algorithm states
// it: the manifest read (open, reads to the end, close), the profiles folder
// listed, and for every skills root a stat of the root, its listing (open,
// getdents64 to the end, close), a stat of every first-level folder and of
// its SKILL.md, the folder's listing, a stat of every entry below it and of
// that entry's SKILL.md when it is a folder, then every SKILL.md found read
// whole. Then the reply's bytes from FILE (the listing the real server
// sent), copied into each reply; no session check, no JSON. With the reply
// boundary and CORS over everything as the service assembles them; "--boundary
// off" leaves the boundary out. "--once" makes the calls once and prints how
// many it made and how many skills it found.

#include "serve.hpp"
#include "core/runtime/blocking.hpp"
#include "http/routing/cors.hpp"
#include "http/redaction/redaction_boundary.hpp"
#include "http/routing/router.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct Calls {
  std::size_t made = 0;
  std::size_t skills = 0;
};

// The names of `path`'s entries but "." and "..", by open, getdents64 to the
// end and close; false when it cannot be opened.
bool list(const std::string& path, std::vector<std::string>& names, Calls& calls) {
  ++calls.made;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(8) char buf[32768];
  for (;;) {
    ++calls.made;
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  ++calls.made;
  ::close(fd);
  return true;
}

std::size_t read_whole(const std::string& path, Calls& calls) {
  ++calls.made;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[65536];
  std::size_t total = 0;
  for (;;) {
    ++calls.made;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ++calls.made;
  ::close(fd);
  return total;
}

bool stat_ok(const std::string& path, bool want_dir, Calls& calls) {
  ++calls.made;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && (!want_dir || S_ISDIR(st.st_mode));
}

void scan_root(const std::string& root, std::vector<std::string>& found, Calls& calls) {
  if (!stat_ok(root, false, calls)) return;
  std::vector<std::string> entries;
  if (!list(root, entries, calls)) return;
  for (const auto& name : entries) {
    if (name.starts_with('.')) continue;
    const std::string dir = root + "/" + name;
    if (!stat_ok(dir, true, calls)) continue;
    if (stat_ok(dir + "/SKILL.md", false, calls)) found.push_back(dir);
    std::vector<std::string> subs;
    list(dir, subs, calls);
    for (const auto& sub_name : subs) {
      const std::string sub = dir + "/" + sub_name;
      if (stat_ok(sub, true, calls) && stat_ok(sub + "/SKILL.md", false, calls)) found.push_back(sub);
    }
  }
}

Calls replay(const std::string& home) {
  Calls calls;
  const std::string platform = home + "/.tovrin";
  const std::string skills = platform + "/skills";
  read_whole(skills + "/.bundled_manifest", calls);
  std::vector<std::string> roots{skills};
  std::vector<std::string> profiles;
  list(platform + "/profiles", profiles, calls);
  for (const auto& name : profiles) {
    if (!name.starts_with('.') && name != "default") roots.push_back(platform + "/profiles/" + name + "/skills");
  }
  std::vector<std::string> found;
  for (const auto& root : roots) scan_root(root, found, calls);
  for (const auto& dir : found) read_whole(dir + "/SKILL.md", calls);
  calls.skills = found.size();
  return calls;
}

http::Router application(std::string home, std::shared_ptr<const std::string> reply, bool with_boundary) {
  http::Router app;
  app.get("/health", [](http::Request&) -> asio::awaitable<http::Reply> { co_return http::text_reply(200, "ok"); });
  app.get("/floor", [home = std::move(home), reply](http::Request&) -> asio::awaitable<http::Reply> {
    co_await core::blocking([&home] { return replay(home).made; });
    co_return http::json_reply(std::string(*reply));
  });
  app.layer(http::cors_layer(http::CorsPolicy{{"ombrel://app", "http://localhost:1420"}}));
  if (with_boundary) app.layer(http::redaction_boundary_middleware());
  return app;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode != "--serve" && mode != "--once") {
    std::fprintf(stderr,
                 "usage: %s --serve --port P --home DIR --reply FILE [--boundary on|off]\n"
                 "       %s --once --home DIR\n",
                 argv[0], argv[0]);
    return 2;
  }
  std::uint16_t port = 0;
  std::string home, reply_file;
  bool with_boundary = true;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    if (key == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    if (key == "--home") home = argv[i + 1];
    if (key == "--reply") reply_file = argv[i + 1];
    if (key == "--boundary") with_boundary = std::string_view(argv[i + 1]) != "off";
  }
  if (mode == "--once") {
    const Calls calls = replay(home);
    std::printf("%zu file-system calls, %zu skills\n", calls.made, calls.skills);
    return 0;
  }
  std::ifstream in(reply_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto reply = std::make_shared<const std::string>(text.str());
  return bench::serve_until_signal("bench_skills_floor", application(home, reply, with_boundary), port,
                                   [](std::uint16_t bound, std::size_t threads) {
                                     std::printf("listening on 127.0.0.1:%u with %zu worker threads\n", bound, threads);
                                   });
}
