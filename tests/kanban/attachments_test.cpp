#include "kanban/attachment_routes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/time/time.hpp"
#include "json/record.hpp"
#include "records/work/tasks.hpp"
#include "support/async.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::kanban {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kAttachPng = "data:image/png;base64,iVBORw0KGgo=";

std::string attach_body(const std::string& filename, const std::string& content_type, const std::string& data_url) {
  return Json{{"filename", filename}, {"content_type", content_type}, {"data_url", data_url}}.dump();
}

std::string attach_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned attach_mode(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class KanbanAttachments : public ::testing::Test {
 protected:
  KanbanAttachments() { register_kanban_attachment_routes(router_, data_, clock_, core::default_blocking_pool()); }

  http::Reply call(const std::string& method, const std::string& task, std::optional<std::string> body = {}) {
    http::Request request(method, "/api/kanban/tasks/" + task + "/attachments");
    if (body) {
      request.headers.set("content-type", "application/json");
      request.body = *body;
    }
    router_.prepare(request);
    if (request.body.size() > request.body_limit()) request.mark_body_limit_exceeded();
    return test::run_sync(router_.handle(request));
  }
  http::Reply add(const std::string& task, const std::string& body) { return call("POST", task, body); }
  Json list(const std::string& task) {
    auto reply = call("GET", task);
    EXPECT_EQ(reply.status, 200) << reply.buffered_body();
    return Json::parse(reply.buffered_body());
  }
  static std::string error_of(const http::Reply& reply) {
    return Json::parse(reply.buffered_body())["error"].get<std::string>();
  }
  fs::path task_dir(const std::string& id) const { return data_ / "kanban-attachments" / id; }
  fs::path manifest(const std::string& id) const { return task_dir(id) / "attachments.json"; }

  test::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  core::ManualClock clock_;
  http::Router router_;
};

TEST_F(KanbanAttachments, AddListAndTheManifestOnDisk) {
  EXPECT_EQ(list("t_1"), Json::array());
  EXPECT_TRUE(fs::is_directory(task_dir("t_1"))) << "listing makes the folder";
  EXPECT_FALSE(fs::exists(manifest("t_1")));

  auto first = add("t_1", attach_body("  shot.png \n", " IMAGE/PNG ", kAttachPng));
  ASSERT_EQ(first.status, 200) << first.buffered_body();
  const std::string plain = "data: Image/PNG ;charset=x,just text";  // no base64 marker: stored as sent
  auto second = add("t_1", attach_body("b.png", "image/png", plain));
  ASSERT_EQ(second.status, 200) << second.buffered_body();

  const Json a = Json::parse(first.buffered_body());
  const Json b = Json::parse(second.buffered_body());
  EXPECT_EQ(a["filename"], "shot.png");
  EXPECT_EQ(a["content_type"], "image/png");
  EXPECT_EQ(a["data_url"], kAttachPng);
  EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(a["created_at"], "2023-11-14T22:13:20Z") << "stamped by the service's clock";
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(b["data_url"], plain);
  EXPECT_EQ(list("t_1"), Json::array({a, b}));
  EXPECT_EQ(list("t_2"), Json::array()) << "one manifest per task";

  // Pretty, two blanks per level, no newline at the end; private.
  std::string expected = "[\n";
  for (const Json* r : {&a, &b}) {
    expected += "  {\n";
    bool first_member = true;
    for (const char* key : {"id", "filename", "content_type", "data_url", "created_at"}) {
      if (!first_member) expected += ",\n";
      first_member = false;
      expected += "    \"" + std::string(key) + "\": " + (*r)[key].dump();
    }
    expected += "\n  }";
    expected += r == &a ? ",\n" : "\n";
  }
  expected += "]";
  EXPECT_EQ(attach_slurp(manifest("t_1")), expected);
  EXPECT_EQ(attach_mode(manifest("t_1")), 0600u);
  EXPECT_EQ(attach_mode(task_dir("t_1")), 0700u);
  EXPECT_EQ(attach_mode(data_ / "kanban-attachments"), 0700u);
}

// The manifest is written as pieces with the data URLs handed over from the
// records: its bytes must be exactly the whole pretty text, whatever the
// URLs and the other members hold, and the records must come back intact.
TEST_F(KanbanAttachments, ManifestWrittenInPiecesIsTheWholeText) {
  auto record = [](std::string filename, std::string url) {
    records::KanbanTaskAttachment r;
    r.id = "id-" + filename;
    r.filename = std::move(filename);
    r.content_type = "image/png";
    r.data_url = std::move(url);
    r.created_at = core::DateTime::from_time_point(std::chrono::system_clock::time_point{});
    return r;
  };
  std::vector<std::vector<records::KanbanTaskAttachment>> manifests = {
      {},
      {record("a", kAttachPng)},
      {record("empty", ""), record("b", kAttachPng), record("empty2", "")},
      {record("q", "data:image/png,\"quoted\""), record("c", kAttachPng)},
      {record("bs", "data:image/png,a\\b\n\x01"), record("d", "data:image/png;base64,QUJD")},
      {record("u", "data:image/png,caf\xc3\xa9 \xff"), record("e", kAttachPng)},
      {record("\"data_url\": \"\"", kAttachPng), record("\"data_url\": \"\"x", "")},
  };
  // Long URLs with one byte that needs escaping near the edges of the
  // blocks the URLs are checked in, and one of them clean.
  auto long_url = [](std::size_t at, char c) {
    std::string url = "data:image/png;base64," + std::string(10000, 'A');
    if (at < url.size()) url[at] = c;
    return url;
  };
  for (std::size_t at : {std::size_t{4095}, std::size_t{4096}, std::size_t{8191}, std::size_t{10021}}) {
    for (char c : {'"', '\\', '\x7f', '\x1f'}) {
      manifests.push_back({record("x", long_url(at, c)), record("clean", long_url(99999, 'A'))});
    }
  }
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    auto written = manifests[i];
    ASSERT_TRUE(write_kanban_attachments(data_, "t_p", written)) << i;
    EXPECT_EQ(attach_slurp(manifest("t_p")), json::to_pretty_text(manifests[i])) << i;
    EXPECT_EQ(json::to_text(written), json::to_text(manifests[i])) << "records given back, case " << i;
  }
}

TEST_F(KanbanAttachments, RefusalsStoreNothing) {
  const std::string big_ok = "data:image/png;base64," + std::string(kMaxAttachmentDataUrlBytes - 22, 'A');
  ASSERT_EQ(big_ok.size(), kMaxAttachmentDataUrlBytes);
  const std::string good = attach_body("a.png", "image/png", kAttachPng);
  const std::string type_text = std::string(kUnsupportedAttachmentType);
  struct Case {
    std::string task;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"a..b", good, 400, "Invalid task id"},
      {"a%2Fb", good, 400, "Invalid task id"},
      {"a%5Cb", good, 400, "Invalid task id"},
      {"a\\b", good, 400, "Invalid task id"},
      {".", good, 400, "Invalid task id"},
      {"%2E", good, 400, "Invalid task id"},
      {"%2E%2E", good, 400, "Invalid task id"},
      {"a%01b", good, 400, "Invalid task id"},
      {"a%C2%85b", good, 400, "Invalid task id"},
      {std::string(161, 't'), good, 400, "Invalid task id"},
      // The body's checks come before the task id: filename, type, size.
      {"a..b", attach_body(" \t", "image/svg+xml", kAttachPng), 400, "Attachment filename is required"},
      {"t", attach_body("a", "image/jpg", "data:image/jpg;base64,AAAA"), 400, type_text},
      {"t", attach_body("a", "image/svg+xml", "data:image/svg+xml;base64,AAAA"), 400, type_text},
      {"t", attach_body("a", "image/png; q=1", kAttachPng), 400, type_text},
      {"t", attach_body("a", "image/png", "DATA:image/png;base64,AAAA"), 400, type_text},
      {"t", attach_body("a", "image/png", "data:image/png;base64"), 400, type_text},
      {"t", attach_body("a", "image/png", "data:image/gif;base64,AAAA"), 400, type_text},
      {"t", attach_body("a", "image/bmp", big_ok + "A"), 400, type_text},
      {"t", attach_body("a", "image/png", big_ok + "A"), 413, "Image attachment exceeds 8 MB"},
  };
  for (const auto& c : cases) {
    auto reply = add(c.task, c.body);
    EXPECT_EQ(reply.status, c.status) << c.task << " " << c.body.substr(0, 80);
    EXPECT_EQ(error_of(reply), c.error) << c.task << " " << c.body.substr(0, 80);
  }
  EXPECT_EQ(call("GET", "a..b").status, 400);
  EXPECT_EQ(call("GET", "%2E").status, 400);
  EXPECT_FALSE(fs::exists(data_ / "kanban-attachments" / "t" / "attachments.json"));
  EXPECT_FALSE(fs::exists(data_ / "a"));

  // The body reader's own refusals.
  EXPECT_EQ(add("t", R"({"filename": "a", "data_url": "data:image/png;base64,AA"})").status, 422);
  EXPECT_EQ(add("t", R"({"filename": "a", "data_url": 5, "content_type": "image/png"})").status, 422);
  EXPECT_EQ(add("t", "").status, 400);

  // The full size passes, as does the longest id.
  auto full = add(std::string(160, 't'), attach_body("a", "image/png", big_ok));
  EXPECT_EQ(full.status, 200) << full.buffered_body().substr(0, 200);
}

TEST_F(KanbanAttachments, DamagedOrForeignManifests) {
  fs::create_directories(task_dir("bad"));
  std::ofstream(manifest("bad")) << "not json";
  for (const auto& reply : {call("GET", "bad"), add("bad", attach_body("a", "image/png", kAttachPng))}) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(error_of(reply).starts_with("Failed to parse attachment manifest: ")) << error_of(reply);
  }
  EXPECT_EQ(attach_slurp(manifest("bad")), "not json") << "never rewritten";

  fs::create_directories(task_dir("empty"));
  std::ofstream(manifest("empty")) << " [ ] \n";
  EXPECT_EQ(list("empty"), Json::array());

  fs::create_directories(task_dir("extra"));
  std::ofstream(manifest("extra"))
      << R"([{"id": "1", "extra": [1], "filename": "f", "content_type": "image/gif", "data_url": "data:image/gif;base64,R0lG", "created_at": "2026-01-02T03:04:05+02:00"}])";
  EXPECT_EQ(list("extra"), Json::parse(R"([{"id": "1", "filename": "f", "content_type": "image/gif",
      "data_url": "data:image/gif;base64,R0lG", "created_at": "2026-01-02T01:04:05Z"}])"));

  // Too large to read at all.
  fs::create_directories(task_dir("huge"));
  std::ofstream(manifest("huge")).put('[');
  fs::resize_file(manifest("huge"), kMaxAttachmentManifestReadBytes + 1);
  EXPECT_EQ(error_of(call("GET", "huge")), "Failed to read attachment manifest: file too large");

  // No folder can be made where a file stands.
  fs::create_directories(data_);
  test::TempDir other;
  std::ofstream(other.path() / "kanban-attachments") << "x";
  http::Router blocked;
  register_kanban_attachment_routes(blocked, other.path(), clock_, core::default_blocking_pool());
  http::Request request("GET", "/api/kanban/tasks/t/attachments");
  auto reply = test::run_sync(blocked.handle(request));
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(error_of(reply).starts_with("Failed to create attachment directory: ")) << error_of(reply);
}

TEST_F(KanbanAttachments, FailedWriteKeepsThePreviousManifest) {
  ASSERT_EQ(add("t", attach_body("a.png", "image/png", kAttachPng)).status, 200);
  const std::string before = attach_slurp(manifest("t"));
  {
    test::FaultyFileSystem faulty;
    faulty.add(test::FsFault{test::FsOp::write, 1, ENOSPC});
    test::ScopedFileSystem scoped(faulty);
    auto reply = add("t", attach_body("b.png", "image/png", kAttachPng));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(error_of(reply), "Failed to persist attachment manifest: No space left on device");
  }
  EXPECT_EQ(attach_slurp(manifest("t")), before);
  EXPECT_EQ(list("t").size(), 1u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(task_dir("t"))) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"attachments.json"}) << "no temporary file left";
}

TEST_F(KanbanAttachments, ManifestLimit) {
  // Five full images fit under the limit; the sixth would pass it.
  const std::string full = "data:image/png;base64," + std::string(kMaxAttachmentDataUrlBytes - 22, 'A');
  for (int i = 0; i < 5; ++i) ASSERT_EQ(add("t", attach_body("a", "image/png", full)).status, 200) << i;
  const std::string before = attach_slurp(manifest("t"));
  auto refused = add("t", attach_body("a", "image/png", full));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(error_of(refused), "Attachment manifest limit reached");
  EXPECT_EQ(attach_slurp(manifest("t")), before);
}

TEST_F(KanbanAttachments, ConcurrentAddsAllLand) {
  constexpr int kAdds = 20;
  std::vector<std::thread> threads;
  std::vector<int> statuses(kAdds);
  for (int i = 0; i < kAdds; ++i) {
    threads.emplace_back([this, i, &statuses] {
      statuses[i] = add("t", attach_body("f" + std::to_string(i), "image/png", kAttachPng)).status;
    });
  }
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  const Json listed = list("t");
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(kAdds));
  std::set<std::string> ids, filenames;
  for (const Json& r : listed) {
    ids.insert(r["id"]);
    filenames.insert(r["filename"]);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kAdds));
  EXPECT_EQ(filenames.size(), static_cast<std::size_t>(kAdds));
}

TEST(KanbanAttachmentLock, AFaultInsideLeavesItUnusable) {
  KanbanAttachmentManifestLock lock;
  EXPECT_EQ(lock.with([] { return 1; }), 1);
  EXPECT_FALSE(lock.with([]() -> int { throw std::runtime_error("fault while holding"); }));
  EXPECT_FALSE(lock.with([] { return 2; })) << "stays unusable";
}

}  // namespace
}  // namespace ombrel::kanban
