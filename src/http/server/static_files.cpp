#include "http/server/static_files.hpp"

#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "http/head/http_date.hpp"
#include "http/url/percent.hpp"
#include "json/body.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace ombrel::http {

namespace asio = boost::asio;

std::string_view content_type_for(std::string_view file_name) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html"},         {"htm", "text/html"},
      {"css", "text/css"},           {"js", "text/javascript"},
      {"mjs", "text/javascript"},    {"json", "application/json"},
      {"map", "application/json"},   {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain"},         {"md", "text/markdown"},
      {"csv", "text/csv"},           {"xml", "text/xml"},
      {"svg", "image/svg+xml"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},          {"webp", "image/webp"},
      {"avif", "image/avif"},        {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},          {"woff", "font/woff"},
      {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
      {"otf", "font/otf"},           {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},    {"zip", "application/zip"},
      {"gz", "application/gzip"},    {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},          {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},          {"weba", "audio/webm"},
      {"mp4", "video/mp4"},          {"webm", "video/webm"},
      {"ogv", "video/ogg"},
  };
  auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view ext = file_name.substr(dot + 1);
  for (const auto& e : kTypes) {
    if (iequals(e.ext, ext)) return e.type;
  }
  return "application/octet-stream";
}

std::optional<std::string> map_static_path(std::string_view raw) {
  std::string decoded = percent_decode(raw);
  if (!is_valid_utf8(decoded)) return std::nullopt;
  std::string out;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\0') != std::string_view::npos) return std::nullopt;
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

RangeOutcome parse_byte_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  // A range in a unit this server does not know is ignored: the whole file.
  const std::size_t equals = header.find('=');
  if (equals == std::string_view::npos || !core::ascii_iequals(header.substr(0, equals), "bytes")) {
    return RangeOutcome::none;
  }
  header.remove_prefix(equals + 1);
  std::size_t count = 0;
  while (true) {
    auto comma = header.find(',');
    std::string_view spec = header.substr(0, comma);
    while (!spec.empty() && (spec.front() == ' ' || spec.front() == '\t')) spec.remove_prefix(1);
    while (!spec.empty() && (spec.back() == ' ' || spec.back() == '\t')) spec.remove_suffix(1);
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::unsatisfiable;
    std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
    auto number = [](std::string_view s, std::uint64_t& v) {
      if (s.empty()) return false;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      return ec == std::errc{} && p == s.data() + s.size();
    };
    ByteRange r{};
    if (a.empty()) {
      std::uint64_t n;
      if (!number(b, n) || n == 0 || size == 0) return RangeOutcome::unsatisfiable;
      r.first = n >= size ? 0 : size - n;
      r.last = size - 1;
    } else {
      std::uint64_t first;
      if (!number(a, first) || first >= size) return RangeOutcome::unsatisfiable;
      std::uint64_t last = size - 1;
      if (!b.empty()) {
        if (!number(b, last) || last < first) return RangeOutcome::unsatisfiable;
        if (last >= size) last = size - 1;
      }
      r.first = first;
      r.last = last;
    }
    if (count == 0) out = r;
    ++count;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return count == 1 ? RangeOutcome::one : RangeOutcome::multiple;
}

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};

  static FileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
  bool matches(const struct stat& st) const {
    return st.st_dev == dev && st.st_ino == ino && st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
           st.st_mtim.tv_nsec == mtime.tv_nsec;
  }
};

struct CachedFile {
  FileIdentity identity;
  std::string path;  // absolute, for validation
  std::shared_ptr<const std::string> data;
  std::string content_type;
  std::string last_modified;
  std::time_t mtime = 0;
  // A JSON file the rewrite refused: answered with the failure reply.
  bool unservable = false;
};

// What a request path resolved to.
struct Found {
  std::shared_ptr<const CachedFile> cached;  // small files
  std::shared_ptr<Fd> fd;                    // large files
  std::string content_type;
  std::string last_modified;
  std::time_t mtime = 0;
  std::uint64_t size = 0;
};

enum class Lookup { found, directory, missing };

class Service {
 public:
  Service(std::filesystem::path root, StaticFilesOptions options) : root_(std::move(root)), options_(options) {
    root_text_ = root_.string();
    if (root_text_.empty() || root_text_.back() != '/') root_text_ += '/';
    root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  ~Service() {
    if (root_fd_ >= 0) ::close(root_fd_);
  }

  asio::awaitable<Reply> serve(Request& request) {
    if (request.method != "GET" && request.method != "HEAD") {
      Reply reply(405);
      reply.headers.set("allow", "GET,HEAD");
      co_return reply;
    }
    auto relative = map_static_path(request.path());
    if (!relative) co_return co_await not_found();

    bool wants_folder = request.path().ends_with('/');
    Found found;
    switch (co_await lookup(*relative, wants_folder, found)) {
      case Lookup::missing:
        co_return co_await not_found();
      case Lookup::directory:
        co_return redirect_to_folder(request);
      case Lookup::found:
        break;
    }
    co_return file_reply(request, found);
  }

 private:
  // Opens `relative` for reading without leaving the root, links included.
  int open_beneath(const std::string& relative) {
    if (root_fd_ < 0) return -1;
    const char* name = relative.empty() ? "." : relative.c_str();
    if (!no_openat2_.load(std::memory_order_relaxed)) {
      struct open_how how {};
      how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      long fd = ::syscall(SYS_openat2, root_fd_, name, &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno != ENOSYS && errno != EPERM) return -1;
      no_openat2_.store(true, std::memory_order_relaxed);
    }
    // Kernels without openat2: resolve and check the links ourselves.
    auto joined = core::safe_join(root_, relative);
    if (!joined) return -1;
    return ::open(joined->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }

  std::shared_ptr<const CachedFile> cache_get(const std::string& key) {
    std::shared_lock lock(mutex_);
    auto it = cache_.find(key);
    return it == cache_.end() ? nullptr : it->second;
  }

  void cache_put(const std::string& key, std::shared_ptr<const CachedFile> entry) {
    std::unique_lock lock(mutex_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      cached_bytes_ -= it->second->data->size();
      cache_.erase(it);
    }
    if (cached_bytes_ + entry->data->size() > options_.cache_total_limit) {
      cache_.clear();
      cached_bytes_ = 0;
    }
    cached_bytes_ += entry->data->size();
    cache_.emplace(key, std::move(entry));
  }

  static void fill(Found& found, const std::shared_ptr<const CachedFile>& entry) {
    found.cached = entry;
    found.content_type = entry->content_type;
    found.last_modified = entry->last_modified;
    found.mtime = entry->mtime;
    found.size = entry->data->size();
  }

  // Resolves a relative path (plus whether the request named a folder).
  asio::awaitable<Lookup> lookup(const std::string& relative, bool wants_folder, Found& found) {
    // The cache key keeps the trailing slash apart: "docs/" serves
    // docs/index.html while "docs" is a redirect.
    std::string key = relative;
    if (wants_folder) key += '/';
    if (auto entry = cache_get(key)) {
      struct stat st;
      if (::stat(entry->path.c_str(), &st) == 0 && entry->identity.matches(st)) {
        fill(found, entry);
        co_return Lookup::found;
      }
    }

    std::string file = relative;
    int raw_fd = open_beneath(file);
    if (raw_fd < 0) co_return Lookup::missing;
    auto fd = std::make_shared<Fd>(raw_fd);
    struct stat st;
    if (::fstat(fd->fd, &st) != 0) co_return Lookup::missing;
    if (S_ISDIR(st.st_mode)) {
      if (!wants_folder) co_return Lookup::directory;
      file = relative.empty() ? std::string("index.html") : relative + "/index.html";
      raw_fd = open_beneath(file);
      if (raw_fd < 0) co_return Lookup::missing;
      fd = std::make_shared<Fd>(raw_fd);
      if (::fstat(fd->fd, &st) != 0) co_return Lookup::missing;
    }
    if (!S_ISREG(st.st_mode)) co_return Lookup::missing;

    found.content_type = std::string(content_type_for(file));
    found.last_modified = format_http_date(st.st_mtim.tv_sec);
    found.mtime = st.st_mtim.tv_sec;
    found.size = static_cast<std::uint64_t>(st.st_size);

    const bool rewrite = options_.json_rewrite && json::is_json_content_type(found.content_type);
    const bool cacheable = static_cast<std::uint64_t>(st.st_size) <= options_.cache_file_limit;
    if (!cacheable && !rewrite) {
      found.fd = std::move(fd);
      co_return Lookup::found;
    }
    auto entry = std::make_shared<CachedFile>();
    entry->identity = FileIdentity::of(st);
    entry->path = root_text_ + file;
    entry->content_type = found.content_type;
    entry->last_modified = found.last_modified;
    entry->mtime = found.mtime;
    if (rewrite && static_cast<std::uint64_t>(st.st_size) > options_.json_file_limit) {
      entry->data = std::make_shared<const std::string>();
      entry->unservable = true;
      fill(found, entry);
      co_return Lookup::found;
    }
    auto size = static_cast<std::size_t>(st.st_size);
    auto data = co_await core::blocking([fd, size]() -> std::optional<std::string> {
      std::string bytes(size, '\0');
      std::size_t done = 0;
      while (done < size) {
        ssize_t n = ::pread(fd->fd, bytes.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
      }
      return bytes;
    });
    if (!data) co_return Lookup::missing;
    if (rewrite) {
      // Redacted once here; every request then serves the cached result.
      auto rewritten = co_await core::blocking(
          [this, &data]() -> std::optional<std::string> { return options_.json_rewrite(*data); });
      if (rewritten) {
        *data = std::move(*rewritten);
      } else {
        data->clear();
        entry->unservable = true;
      }
    }
    entry->data = std::make_shared<const std::string>(std::move(*data));
    if (cacheable) cache_put(key, entry);
    fill(found, entry);
    co_return Lookup::found;
  }

  StreamBody file_stream(std::shared_ptr<Fd> fd, std::uint64_t offset, std::uint64_t length) const {
    StreamBody body;
    body.length = length;
    auto chunk = options_.chunk_size;
    auto pos = std::make_shared<std::uint64_t>(offset);
    auto end = offset + length;
    body.next = [fd, pos, end, chunk]() -> asio::awaitable<std::optional<std::string>> {
      if (*pos >= end) co_return std::nullopt;
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - *pos));
      auto at = static_cast<off_t>(*pos);
      auto piece = co_await core::blocking([fd, want, at]() -> std::optional<std::string> {
        std::string bytes(want, '\0');
        ssize_t n;
        do {
          n = ::pread(fd->fd, bytes.data(), want, at);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return std::nullopt;
        bytes.resize(static_cast<std::size_t>(n));
        return bytes;
      });
      // A file that shrank while being sent ends the body early; the
      // transport then closes the connection, so the client sees the cut.
      if (!piece) co_return std::nullopt;
      *pos += piece->size();
      co_return std::move(*piece);
    };
    return body;
  }

  Reply::Body body_of(const Found& found, std::uint64_t offset, std::uint64_t length) const {
    if (found.cached) {
      return SharedBody{found.cached->data, static_cast<std::size_t>(offset), static_cast<std::size_t>(length)};
    }
    return file_stream(found.fd, offset, length);
  }

  Reply file_reply(const Request& request, const Found& found) const {
    if (found.cached && found.cached->unservable) return options_.json_failure ? options_.json_failure() : Reply(500);
    if (auto ius = request.headers.get("if-unmodified-since")) {
      if (auto t = parse_http_date(*ius); t && found.mtime > *t) return Reply(412);
    }
    if (auto ims = request.headers.get("if-modified-since")) {
      if (auto t = parse_http_date(*ims); t && found.mtime <= *t) {
        Reply reply(304);
        reply.headers.set("last-modified", found.last_modified);
        return reply;
      }
    }
    Reply reply(200);
    reply.headers.set("content-type", found.content_type);
    reply.headers.set("accept-ranges", "bytes");
    reply.headers.set("last-modified", found.last_modified);
    if (auto range = request.headers.get("range")) {
      ByteRange r{};
      switch (parse_byte_range(*range, found.size, r)) {
        case RangeOutcome::none:
          break;
        case RangeOutcome::one:
          reply.status = 206;
          reply.headers.set("content-range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                                 std::to_string(found.size));
          reply.body = body_of(found, r.first, r.last - r.first + 1);
          return reply;
        case RangeOutcome::multiple:
          reply.status = 416;
          reply.headers.set("content-range", "bytes */" + std::to_string(found.size));
          reply.body = std::string("Cannot serve multipart range requests");
          return reply;
        case RangeOutcome::unsatisfiable:
          reply.status = 416;
          reply.headers.set("content-range", "bytes */" + std::to_string(found.size));
          return reply;
      }
    }
    reply.body = body_of(found, 0, found.size);
    return reply;
  }

  static Reply redirect_to_folder(const Request& request) {
    std::string location(request.path());
    // "//host" would read as another site to a browser.
    while (location.size() > 1 && location[1] == '/') location.erase(0, 1);
    location += '/';
    if (request.has_query()) {
      location += '?';
      location += request.query();
    }
    Reply reply(307);
    reply.headers.set("location", std::move(location));
    return reply;
  }

  asio::awaitable<Reply> not_found() {
    Found found;
    Reply reply(404);
    if (co_await lookup("index.html", false, found) == Lookup::found) {
      reply.headers.set("content-type", "text/html");
      reply.body = body_of(found, 0, found.size);
    }
    co_return reply;
  }

  std::filesystem::path root_;
  std::string root_text_;
  int root_fd_ = -1;
  StaticFilesOptions options_;
  std::atomic<bool> no_openat2_{false};
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> cache_;
  std::size_t cached_bytes_ = 0;
};

}  // namespace

Handler static_files(std::filesystem::path root, StaticFilesOptions options) {
  auto service = std::make_shared<Service>(std::move(root), options);
  return [service](Request& request) { return service->serve(request); };
}

}  // namespace ombrel::http
