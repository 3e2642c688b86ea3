#include "http/head/http_date.hpp"
#include "http/server/static_files.hpp"

#include "server_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace ombrel::http {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A dist tree in a fresh temporary folder.
class StaticFiles : public test::ServerFixture {
 protected:
  void SetUp() override {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("ombrel-static-" + std::to_string(rd()));
    root_ = base_ / "dist";
    write_file(root_ / "index.html", kIndex);
    write_file(root_ / "app.js", "console.log(1);");
    write_file(root_ / "style.CSS", "body{}");
    write_file(root_ / "data.bin", "0123456789");
    write_file(root_ / "docs" / "index.html", "<p>docs</p>");
    write_file(root_ / "empty-dir" / "keep.txt", "x");
    write_file(root_ / "a b.txt", "spaced");
    write_file(base_ / "secret.txt", "outside");
    big_.resize(300 * 1024);
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    write_file(root_ / "big.dat", big_);
    fs::create_symlink(base_ / "secret.txt", root_ / "link-out.txt");
    fs::create_symlink("app.js", root_ / "link-in.js");
    StaticFilesOptions options;
    options.cache_file_limit = 64 * 1024;  // big.dat goes the chunked way
    Router app;
    app.get("/health", [](Request&) -> boost::asio::awaitable<Reply> { co_return text_reply(200, "ok"); });
    app.fallback(static_files(root_, options));
    serve(std::move(app));
  }
  void TearDown() override {
    test::ServerFixture::TearDown();
    fs::remove_all(base_);
  }

  static constexpr const char* kIndex = "<html>index</html>";
  fs::path base_;
  fs::path root_;
  std::string big_;
};

TEST_F(StaticFiles, PathsTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;          // nullptr: not checked
    const char* content_type;  // nullptr: not checked
  };
  const Case cases[] = {
      {"GET", "/", 200, kIndex, "text/html"},
      {"GET", "/index.html", 200, kIndex, "text/html"},
      {"GET", "/app.js", 200, "console.log(1);", "text/javascript"},
      {"GET", "/style.CSS", 200, "body{}", "text/css"},
      {"GET", "/data.bin", 200, "0123456789", "application/octet-stream"},
      {"GET", "/docs/", 200, "<p>docs</p>", "text/html"},
      {"GET", "/a%20b.txt", 200, "spaced", "text/plain"},
      {"GET", "/./app.js", 200, "console.log(1);", nullptr},
      {"GET", "//docs//index.html", 200, "<p>docs</p>", nullptr},
      {"GET", "/app.js?v=3", 200, "console.log(1);", nullptr},
      {"GET", "/link-in.js", 200, "console.log(1);", nullptr},
      // Not found: the index page with 404.
      {"GET", "/missing", 404, kIndex, "text/html"},
      {"GET", "/settings/profile", 404, kIndex, "text/html"},
      {"GET", "/empty-dir/", 404, kIndex, "text/html"},
      {"GET", "/api/unknown", 404, kIndex, "text/html"},
      // Nothing leaves the root.
      {"GET", "/../secret.txt", 404, kIndex, nullptr},
      {"GET", "/docs/../../secret.txt", 404, kIndex, nullptr},
      {"GET", "/%2e%2e/secret.txt", 404, kIndex, nullptr},
      {"GET", "/docs%2F..%2F..%2Fsecret.txt", 404, kIndex, nullptr},
      {"GET", "/link-out.txt", 404, kIndex, nullptr},
      {"GET", "/app.js%00.html", 404, kIndex, nullptr},
      {"GET", "/%ff", 404, kIndex, nullptr},
      // Other methods: 405 without consulting the not-found page.
      {"DELETE", "/missing", 405, "", nullptr},
      {"POST", "/app.js", 405, "", nullptr},
      // Routes still win over the fallback.
      {"GET", "/health", 200, "ok", nullptr},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    auto r = c->request(k.method, k.target);
    EXPECT_EQ(r.status, k.status);
    if (k.body) EXPECT_EQ(r.body, k.body);
    if (k.content_type) EXPECT_EQ(r.header("content-type").value_or(""), k.content_type);
    if (k.status == 405) EXPECT_EQ(r.header("allow").value_or(""), "GET,HEAD");
  }
}

TEST_F(StaticFiles, FolderWithoutSlashRedirects) {
  auto c = client();
  auto r = c->get("/docs");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("location").value_or(""), "/docs/");
  EXPECT_EQ(c->get("/docs?tab=2").header("location").value_or(""), "/docs/?tab=2");
  // A doubled leading slash must not turn into a link to another host.
  EXPECT_EQ(c->get("//docs").header("location").value_or(""), "/docs/");
}

TEST_F(StaticFiles, HeadersRangesAndConditionals) {
  auto c = client();
  auto full = c->get("/data.bin");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.header("accept-ranges").value_or(""), "bytes");
  EXPECT_EQ(full.header("content-length").value_or(""), "10");
  std::string last_modified = full.header("last-modified").value_or("");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "data.bin").c_str(), &st), 0);
  EXPECT_EQ(last_modified, format_http_date(st.st_mtime));

  auto head = c->head("/data.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length").value_or(""), "10");
  EXPECT_EQ(head.body, "");

  struct RangeCase {
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  };
  const RangeCase ranges[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-2", 206, "bytes 8-9/10", "89"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=4-2", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"lines=1-2", 200, "", "0123456789"},  // a unit this server does not know: ignored
      {"none", 200, "", "0123456789"},
      {"Bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=0-1,4-5", 416, "bytes */10", "Cannot serve multipart range requests"},
  };
  for (const auto& k : ranges) {
    SCOPED_TRACE(k.range);
    auto r = c->get("/data.bin", {{"Range", k.range}});
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.header("content-range").value_or(""), k.content_range);
    EXPECT_EQ(r.body, k.body);
  }

  auto not_modified = c->get("/data.bin", {{"If-Modified-Since", last_modified}});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  EXPECT_EQ(c->get("/data.bin", {{"If-Modified-Since", format_http_date(st.st_mtime - 1)}}).status, 200);
  EXPECT_EQ(c->get("/data.bin", {{"If-Modified-Since", "not a date"}}).status, 200);
  EXPECT_EQ(c->get("/data.bin", {{"If-Unmodified-Since", format_http_date(st.st_mtime - 1)}}).status, 412);
  EXPECT_EQ(c->get("/data.bin", {{"If-Unmodified-Since", last_modified}}).status, 200);
}

TEST_F(StaticFiles, LargeFilesAreSentInPiecesAndRangesWork) {
  auto c = client();
  auto r = c->get("/big.dat");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(big_.size()));
  EXPECT_EQ(r.body, big_);
  auto part = c->get("/big.dat", {{"Range", "bytes=100000-230000"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, big_.substr(100000, 130001));
  auto head = c->head("/big.dat");
  EXPECT_EQ(head.header("content-length").value_or(""), std::to_string(big_.size()));
  // The connection is still in step after all three.
  EXPECT_EQ(c->get("/data.bin").body, "0123456789");
}

TEST_F(StaticFiles, CachedFilesFollowChangesOnDisk) {
  auto c = client();
  EXPECT_EQ(c->get("/app.js").body, "console.log(1);");
  // Same size, new content and time: the cache must notice.
  write_file(root_ / "app.js", "console.log(2);");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "app.js").c_str(), times, 0), 0);
  EXPECT_EQ(c->get("/app.js").body, "console.log(2);");
  // Replaced by a link that leads out of the root.
  fs::remove(root_ / "app.js");
  fs::create_symlink(base_ / "secret.txt", root_ / "app.js");
  EXPECT_EQ(c->get("/app.js").status, 404);
  // A missing index page gives an empty 404.
  fs::remove(root_ / "index.html");
  auto gone = c->get("/nowhere");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "");
}

TEST(HttpDate, FormatsAndParsesAllThreeForms) {
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_FALSE(parse_http_date("Sun, 06 Nov 1994 08:49:37 UTC").has_value());
  EXPECT_FALSE(parse_http_date("Sun, 6 Nov 1994 08:49:37 GMT").has_value());
  EXPECT_FALSE(parse_http_date("").has_value());
}

}  // namespace
}  // namespace ombrel::http
