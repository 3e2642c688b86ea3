// A skill's files through the real server binary: a folder on a write's or
// a read's way swapped for a link to a folder outside, over and over while
// the requests run, never lets a byte out or in; a masked value is not
// saved over the file's own mask text; a write no read could show is
// refused; deleting a skill named through a link removes only the link;
// the temporaries of writes a crash cut short are gone after a start and
// never listed.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

namespace fs = std::filesystem;
namespace ft = ombrel::test::fake_tovrin;
using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using Json = nlohmann::json;

constexpr std::string_view kPassword = "dummy-operator-password";
constexpr std::string_view kToken = "sk-abcdefgh12345678";

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::set<std::string> tree_of(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

struct Served {
  ft::FakeTovrin platform{Json{{"skills", {{"home", {{"demo/SKILL.md", "demo\n"}}}}}}};
  std::unique_ptr<ombrel::test::ServerLauncher> server;

  fs::path skills() const { return platform.home().tovrin_home / "skills"; }
  void start() {
    std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
    env["AUTH_OPERATOR_USERNAME"] = "operator";
    env["AUTH_PASSWORD"] = std::string(kPassword);
    server = std::make_unique<ombrel::test::ServerLauncher>(env);
    ASSERT_TRUE(server->start()) << server->child().err();
  }
  ombrel::test::SignedInOperator sign_in(HttpClient& http) {
    return ombrel::test::sign_in_operator(http, server->port(), "operator", kPassword);
  }
};

// What one client saw: how many writes were answered with each status, and
// every read that let text through.
struct ClientTally {
  std::map<int, int> writes;
  std::map<int, int> reads;
  std::vector<std::string> written;  // the names answered 200
  std::vector<std::string> leaked;
  std::vector<std::string> odd;  // any other answer, with its body
};

void run_client(std::uint16_t port, const ombrel::test::SignedInOperator& op, int id, int rounds, ClientTally& out) {
  HttpClient http("127.0.0.1", port, std::chrono::seconds(60));
  for (int i = 0; i < rounds; ++i) {
    // A new file in the folder, and one in a folder the write makes first.
    for (const std::string& name : {"w" + std::to_string(id) + "-" + std::to_string(i) + ".txt",
                                   "made" + std::to_string(id) + "-" + std::to_string(i) + "/x.txt"}) {
      HttpResponse put = http.request("PUT", "/api/skills/demo/files/notes/" + name, op.guarded_json,
                                      Json{{"content", "inside"}}.dump());
      ++out.writes[put.status];
      if (put.status == 200) out.written.push_back(name);
      if (put.status != 200 && put.status != 403) out.odd.push_back(std::to_string(put.status) + " " + put.body);
    }
    HttpResponse read = http.get("/api/skills/demo/files/notes/secret.txt", {{"cookie", op.cookie}});
    ++out.reads[read.status];
    if (read.status == 200 || read.body.find("outside") != std::string::npos) out.leaked.push_back(read.body);
  }
}

TEST(SkillFilesServing, AFolderSwappedForALinkNeverLetsAWriteOrReadOut) {
  Served s;
  const fs::path skill = s.skills() / "demo";
  const fs::path outside = s.platform.home().home / "outside";
  put_file(outside / "secret.txt", "outside secret\n");
  fs::create_directories(skill / "notes");
  fs::create_directory_symlink(outside, skill / "notes-link");
  // Both names always exist: one is the folder, the other the link.
  if (::renameat2(AT_FDCWD, (skill / "notes").c_str(), AT_FDCWD, (skill / "notes-link").c_str(), RENAME_EXCHANGE) !=
      0) {
    GTEST_SKIP() << "this file system cannot exchange two names: " << std::strerror(errno);
  }
  s.start();
  HttpClient http("127.0.0.1", s.server->port(), std::chrono::seconds(60));
  const auto op = s.sign_in(http);
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  std::atomic<bool> writing{true};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (writing.load()) {
      if (::renameat2(AT_FDCWD, (skill / "notes").c_str(), AT_FDCWD, (skill / "notes-link").c_str(),
                      RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });
  constexpr int kClients = 4;
  constexpr int kRounds = 100;
  std::vector<ClientTally> tallies(kClients);
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id) {
    clients.emplace_back([&, id] { run_client(s.server->port(), op, id, kRounds, tallies[id]); });
  }
  for (auto& c : clients) c.join();
  writing = false;
  swapper.join();

  EXPECT_EQ(tree_of(outside), (std::set<std::string>{"secret.txt"}));
  EXPECT_EQ(file_text(outside / "secret.txt"), "outside secret\n");
  const fs::path folder = fs::is_symlink(skill / "notes") ? skill / "notes-link" : skill / "notes";
  int written = 0;
  for (const ClientTally& t : tallies) {
    EXPECT_TRUE(t.leaked.empty()) << t.leaked.front();
    EXPECT_TRUE(t.odd.empty()) << t.odd.front();
    for (const auto& [status, count] : t.reads) EXPECT_TRUE(status == 403 || status == 404) << status;
    for (const std::string& name : t.written) {
      EXPECT_EQ(file_text(folder / name), "inside") << name;
      ++written;
    }
  }
  // Everything in the folder is what a write answered 200 for.
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, written);
  RecordProperty("swaps", std::to_string(swaps.load()));
}

TEST(SkillFilesServing, EditsDeletionsAndLeftoverTemporaries) {
  Served s;
  const fs::path skill = s.skills() / "demo";
  const std::string own = "[REDACTED]\nrun with " + std::string(kToken) + "\n";
  put_file(skill / "own.md", own);
  // Left by writes a crash cut short, and the user's own look-alike.
  const std::vector<std::string> leftovers = {".own.md.tmp-0123456789abcdef", "sub/.x.md.tmp-fedcba9876543210"};
  for (const std::string& name : leftovers) put_file(skill / name, "half");
  put_file(skill / ".own.md.tmp-backup", "the user's");
  put_file(s.skills() / "foo/SKILL.md", "foo\n");
  fs::create_directory_symlink("foo", s.skills() / "alias");
  s.start();
  HttpClient http("127.0.0.1", s.server->port(), std::chrono::seconds(60));
  const auto op = s.sign_in(http);
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(skill / name)) << name;
  EXPECT_TRUE(s.server->child().wait_for_stderr("interrupted skill file writes left behind files=2",
                                                std::chrono::seconds(20)))
      << s.server->child().err();
  // One under way now is not listed either.
  put_file(skill / ".SKILL.md.tmp-00112233445566ff", "half");
  HttpResponse listed = http.get("/api/skills/demo/files", {{"cookie", op.cookie}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::set<std::string> paths;
  for (const Json& f : Json::parse(listed.body)["files"]) paths.insert(f["relative_path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"SKILL.md", "own.md", ".own.md.tmp-backup"}));

  // The file's own mask line taken out: what stays is the token's mask.
  HttpResponse read = http.get("/api/skills/demo/files/own.md", {{"cookie", op.cookie}});
  ASSERT_EQ(read.status, 200) << read.body;
  const std::string shown = Json::parse(read.body)["content"];
  ASSERT_EQ(shown, "[REDACTED]\nrun with [REDACTED]\n");
  HttpResponse saved = http.request("PUT", "/api/skills/demo/files/own.md", op.guarded_json,
                                    Json{{"content", shown.substr(shown.find('\n') + 1)}}.dump());
  EXPECT_EQ(saved.status, 409) << saved.body;
  EXPECT_EQ(file_text(skill / "own.md"), own);

  const std::string over(1'048'577, 'x');
  HttpResponse large =
      http.request("PUT", "/api/skills/demo/files/big/over.md", op.guarded_json, Json{{"content", over}}.dump());
  EXPECT_EQ(large.status, 413) << large.body;
  EXPECT_EQ(Json::parse(large.body)["error"], "Skill file is too large");
  EXPECT_FALSE(fs::exists(skill / "big"));

  HttpResponse removed = http.request("DELETE", "/api/skills/alias", op.guarded);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(Json::parse(removed.body)["removed"].get<std::string>().ends_with("alias")) << removed.body;
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.skills() / "alias")));
  EXPECT_EQ(file_text(s.skills() / "foo/SKILL.md"), "foo\n");
  EXPECT_TRUE(s.server->stop().has_value());
}

}  // namespace
