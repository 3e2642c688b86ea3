// The gateway end of the managed files through the server binary: another
// instance's calls of the four internal routes, with the capability token in
// the server's environment and the roots registry and trees written here.

#include "support/file_tree.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/text/encoding.hpp"
#include "records/files.hpp"

using ombrel::test::FileTree;
using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using ombrel::test::ServerLauncher;

namespace {

constexpr std::string_view kFilesToken = "gw-files-token-0123456789";
constexpr uid_t kOtherUser = 65534;
const std::string kQuery = "?gateway_id=local&profile_name=default";
// Dummy secrets and a path of this host, which the reply boundary's JSON
// rewrite would mask or cut.
const std::string kPlantedText =
    "{\"path\":\"/srv/x/notes\",\"api_key\":\"sk-abcdefghijklmnopqrstuvwxyz0123\","
    "\"github\":\"ghp_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\"}\n";

class ManagedFilesServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerLauncher({
        {"OMBREL_MANAGED_FILES_TOKEN_V1_G_6C6F63616C_P_64656661756C74", std::string(kFilesToken)},
        {"OMBREL_MANAGED_FILES_TOKEN_V1_G_6C6F63616C_P_776F726B", "work-profile-token"},
    });
    const FileTree tree(server_->tree().path());
    const std::string docs = tree.dir("work/docs");
    const std::string shared = tree.dir("work/shared");
    const auto root = [](std::string_view id, const std::string& path) {
      return R"({"id":")" + std::string(id) + R"(","label":"L","path":")" + path + R"(","kind":"project"})";
    };
    tree.file("home/.tovrin/ombrel-files.json", R"({"version":1,"roots":[)" + root("docs", docs) + "," +
                                                    root("devices", "/dev") + "," + root("kernel", "/proc") + "," +
                                                    root("settings", "/sys/kernel") + "," + root("shared", shared) +
                                                    "]}");
    // The agent's credentials linked into a root by another name.
    const std::string env = tree.file("home/.tovrin/.env", "OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwxyz0123\n");
    ASSERT_EQ(::link(env.c_str(), tree.path("work/shared/env.md").c_str()), 0);
    ASSERT_EQ(::link(env.c_str(), tree.path("work/docs/env.md").c_str()), 0);
    tree.file("work/shared/plain.md", "p");
    // Only the superuser can give a root away to another user.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(shared.c_str(), kOtherUser, kOtherUser), 0);
    }
    tree.many_files("work/docs/many", 350, "n", ".md");
    tree.sized_file("work/docs/exact.txt", 196'608);
    tree.sized_file("work/docs/over.txt", 196'609);
    tree.file("work/docs/nul.txt", std::string("a\0b", 3));
    tree.file("work/docs/latin1.txt", "caf\xe9");
    tree.file("work/docs/Q3 report.md", "# Q3\n");
    tree.file("work/docs/planted.json", kPlantedText);
    tree.file("work/docs/planted.jsonl", kPlantedText + kPlantedText);
    tree.file("work/docs/planted.md", kPlantedText);
    tree.file("work/docs/listing/visible.md", "v");
    tree.file("work/docs/listing/.env", "A=1");
    tree.file("work/docs/listing/photo.png", "p");
    tree.dir("work/docs/listing/folder");
    tree.link("work/docs/listing/link.md", "visible.md");
    tree.fifo("work/docs/listing/pipe.md");
    ASSERT_TRUE(server_->start()) << server_->child().err();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static HttpResponse get(const std::string& target, std::optional<std::string> token = std::string(kFilesToken),
                          ombrel::test::HeaderList headers = {}) {
    HttpClient client("127.0.0.1", server_->port());
    if (token) headers.emplace_back("x-ombrel-files-token", *token);
    return client.get(target, headers);
  }
  static std::string path_query(std::string_view relative_path) {
    return kQuery + "&root_id=docs&relative_path=" + std::string(relative_path);
  }

  static ServerLauncher* server_;
};
ServerLauncher* ManagedFilesServing::server_ = nullptr;

void expect_contract_headers(const HttpResponse& reply, std::string_view what) {
  EXPECT_EQ(reply.header("cache-control"), "no-store") << what;
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(reply.header("x-ombrel-files-schema"), "ombrel.files.v1") << what;
  EXPECT_EQ(reply.header("x-ombrel-files-read-only"), "true") << what;
}

TEST_F(ManagedFilesServing, RouterTable) {
  HttpClient http("127.0.0.1", server_->port());
  const auto signed_in = ombrel::test::sign_in_operator(http, server_->port(), "operator", server_->operator_password());
  ASSERT_FALSE(signed_in.cookie.empty()) << signed_in.login.status << " " << signed_in.login.body;
  const std::string auth_401 = R"({"error":"managed file service authentication required"})";
  const std::string unavailable_403 = R"({"error":"managed file capability is unavailable"})";
  const std::string work = "?gateway_id=local&profile_name=work&root_id=docs&relative_path=";
  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> token;
    ombrel::test::HeaderList headers;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"no header", "/api/internal/files/roots" + kQuery, std::nullopt, {}, 401, auth_401},
           {"session without the header", "/api/internal/files/roots" + kQuery, std::nullopt,
            {{"cookie", signed_in.cookie}}, 401, auth_401},
           {"gateway id twice", "/api/internal/files/roots" + kQuery + "&gateway_id=local", std::string(kFilesToken),
            {}, 400, R"({"error":"valid managed file service scope required"})"},
           {"no registry: roots", "/api/internal/files/roots?gateway_id=local&profile_name=work",
            "work-profile-token", {}, 403, unavailable_403},
           {"no registry: list", "/api/internal/files/list" + work, "work-profile-token", {}, 403, unavailable_403},
           {"no registry: preview", "/api/internal/files/preview" + work + "a.md", "work-profile-token", {}, 403,
            unavailable_403},
           {"no registry: download", "/api/internal/files/download" + work + "a.md", "work-profile-token", {}, 403,
            unavailable_403},
           {"exact preview limit", "/api/internal/files/preview" + path_query("exact.txt"), std::string(kFilesToken),
            {}, 200, ""},
           {"over the preview limit", "/api/internal/files/preview" + path_query("over.txt"),
            std::string(kFilesToken), {}, 413, R"({"error":"managed file exceeds the byte limit"})"},
           {"NUL byte", "/api/internal/files/preview" + path_query("nul.txt"), std::string(kFilesToken), {}, 415,
            R"({"error":"managed file type is not allowed"})"},
           {"invalid UTF-8 preview", "/api/internal/files/preview" + path_query("latin1.txt"),
            std::string(kFilesToken), {}, 502, R"({"error":"managed file could not be read"})"},
           {"invalid UTF-8 download", "/api/internal/files/download" + path_query("latin1.txt"),
            std::string(kFilesToken), {}, 415, R"({"error":"managed file type is not allowed"})"},
           {"escape", "/api/internal/files/preview" + path_query("..%2Fx"), std::string(kFilesToken), {}, 400,
            R"({"error":"managed file path is invalid"})"},
       }) {
    ombrel::test::HeaderList headers = c.headers;
    const HttpResponse reply = get(c.target, c.token, headers);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (!c.body.empty()) EXPECT_EQ(reply.body, c.body) << c.name;
    expect_contract_headers(reply, c.name);
  }

  const HttpResponse two_keys = get("/api/internal/files/list" + kQuery);
  EXPECT_EQ(two_keys.status, 400);
  EXPECT_EQ(two_keys.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(two_keys.body.starts_with("Failed to deserialize query string: ")) << two_keys.body;
  expect_contract_headers(two_keys, "two keys");
}

TEST_F(ManagedFilesServing, ListingsKeepThreeHundredAndHideWhatIsNotShown) {
  const HttpResponse many = get("/api/internal/files/list" + path_query("many"));
  ASSERT_EQ(many.status, 200) << many.body;
  auto listing = ombrel::json::from_text<ombrel::records::ManagedFileListResponse>(many.body);
  ASSERT_TRUE(listing) << many.body.substr(0, 200);
  ASSERT_EQ(listing->entries.size(), 300u);
  for (std::size_t i = 1; i < listing->entries.size(); ++i) {
    EXPECT_LT(listing->entries[i - 1].name, listing->entries[i].name);
  }
  EXPECT_EQ(listing->scope.gateway_label, "local");
  EXPECT_EQ(listing->scope.locality, ombrel::records::ManagedFileLocality::remote);

  const HttpResponse shown = get("/api/internal/files/list" + path_query("listing"));
  ASSERT_EQ(shown.status, 200) << shown.body;
  auto entries = ombrel::json::from_text<ombrel::records::ManagedFileListResponse>(shown.body);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& entry : entries->entries) names.push_back(entry.relative_path);
  EXPECT_EQ(names, (std::vector<std::string>{"listing/folder", "listing/visible.md"}));
}

std::vector<std::string> listed_paths(const HttpResponse& reply) {
  auto listing = ombrel::json::from_text<ombrel::records::ManagedFileListResponse>(reply.body);
  if (!listing) return {"unreadable: " + reply.body};
  std::vector<std::string> paths;
  for (const auto& entry : listing->entries) paths.push_back(entry.relative_path);
  return paths;
}

TEST_F(ManagedFilesServing, TheKernelsTreesAreNoRoots) {
  const HttpResponse roots = get("/api/internal/files/roots" + kQuery);
  ASSERT_EQ(roots.status, 200) << roots.body;
  auto listed = ombrel::json::from_text<ombrel::records::ManagedFileRootsResponse>(roots.body);
  ASSERT_TRUE(listed) << roots.body;
  std::vector<std::string> ids;
  for (const auto& root : listed->roots) ids.push_back(root.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"docs", "shared"}));
  for (const std::string id : {"devices", "kernel", "settings"}) {
    const HttpResponse list = get("/api/internal/files/list" + kQuery + "&root_id=" + id + "&relative_path=");
    EXPECT_EQ(list.status, 404) << id;
    EXPECT_EQ(list.body, R"({"error":"managed file path is unavailable"})") << id;
  }
}

TEST_F(ManagedFilesServing, AFifoIsNeverOpened) {
  const std::string folder = server_->tree().str() + "/work/docs/listing";
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_OPEN), 0);

  EXPECT_EQ(listed_paths(get("/api/internal/files/list" + path_query("listing"))),
            (std::vector<std::string>{"listing/folder", "listing/visible.md"}));
  for (const std::string route : {"preview", "download"}) {
    const HttpResponse reply = get("/api/internal/files/" + route + path_query("listing/pipe.md"));
    EXPECT_EQ(reply.status, 404) << route;
    EXPECT_EQ(reply.body, R"({"error":"managed file target must be a regular file"})") << route;
  }
  const HttpResponse below = get("/api/internal/files/list" + path_query("listing/pipe.md"));
  EXPECT_EQ(below.body, R"({"error":"managed file target must be a directory"})");

  // Every open of a name in the folder was queued before its reply was sent.
  std::set<std::string> opened;
  alignas(inotify_event) char buffer[16384];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) opened.insert(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_TRUE(opened.contains("visible.md")) << "the watch saw no open at all";
  EXPECT_FALSE(opened.contains("pipe.md"));
}

TEST_F(ManagedFilesServing, AHardLinkIsServedOnlyFromARootOfTheServiceUser) {
  // The service's own root: both names are its user's.
  EXPECT_EQ(get("/api/internal/files/preview" + path_query("env.md")).status, 200);
  if (::geteuid() != 0) GTEST_SKIP() << "a root of another user needs the superuser to make";
  const std::string shared = kQuery + "&root_id=shared&relative_path=";
  EXPECT_EQ(listed_paths(get("/api/internal/files/list" + shared)), std::vector<std::string>{"plain.md"});
  for (const std::string route : {"preview", "download"}) {
    const HttpResponse reply = get("/api/internal/files/" + route + shared + "env.md");
    EXPECT_EQ(reply.status, 403) << route;
    EXPECT_EQ(reply.body, R"({"error":"managed file path escapes its root"})") << route;
    EXPECT_EQ(reply.body.find("sk-"), std::string::npos);
  }
  EXPECT_EQ(get("/api/internal/files/preview" + shared + "plain.md").status, 200);
}

TEST_F(ManagedFilesServing, FileBytesArriveUnaltered) {
  for (const std::string name : {"planted.json", "planted.jsonl"}) {
    const HttpResponse download = get("/api/internal/files/download" + path_query(name));
    ASSERT_EQ(download.status, 200) << name << ": " << download.body;
    EXPECT_EQ(download.body, name == "planted.json" ? kPlantedText : kPlantedText + kPlantedText) << name;
    EXPECT_EQ(download.header("content-type"), "application/json; charset=utf-8");
    expect_contract_headers(download, name);
  }
  const HttpResponse preview = get("/api/internal/files/preview" + path_query("planted.md"));
  ASSERT_EQ(preview.status, 200) << preview.body;
  auto record = ombrel::json::from_text<ombrel::records::ManagedFilePreviewResponse>(preview.body);
  ASSERT_TRUE(record) << preview.body;
  EXPECT_EQ(record->content, kPlantedText);
  EXPECT_EQ(record->size, kPlantedText.size());

  const HttpResponse report = get("/api/internal/files/download" + path_query("Q3%20report.md"));
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(report.body, "# Q3\n");
  EXPECT_EQ(report.header("content-disposition"), "attachment; filename=\"Q3_report.md\"");
  EXPECT_EQ(report.header("content-length"), "5");
  auto metadata = ombrel::records::decode_files_contract_header(report.header("x-ombrel-files-contract").value_or(""));
  ASSERT_TRUE(metadata) << metadata.error().message;
  EXPECT_EQ(metadata->name, "Q3 report.md");
  EXPECT_EQ(metadata->relative_path, "Q3 report.md");
  EXPECT_EQ(metadata->size, 5u);
}

}  // namespace
