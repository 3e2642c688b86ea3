#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "files/browse_routes.hpp"
#include "files/gateway/gateway_routes.hpp"
#include "files_fixture.hpp"
#include "records/files.hpp"
#include "support/scoped_file_system.hpp"

namespace ombrel::files {
namespace {

using test_support::FilesFixture;

const records::ManagedFileScope kScope{"local", "default", "local", records::ManagedFileLocality::remote};

// A root "docs" at work/docs.
struct DocsRoot : FilesFixture {
  DocsRoot() { single_root(tree.dir("work/docs")); }
  std::string at(std::string_view relative) const { return "work/docs/" + std::string(relative); }
};

std::vector<std::string> listed_names(const records::ManagedFileListResponse& listing) {
  std::vector<std::string> names;
  for (const auto& entry : listing.entries) names.push_back(entry.name);
  return names;
}

std::optional<ManagedFileError> preview_error(const FilesFixture& f, std::string_view path) {
  auto preview = read_managed_preview(f.places, kScope, "docs", path);
  return preview ? std::nullopt : std::optional(preview.error());
}

// Every name the operations open, and, once, a node put in place of one
// name between the look at it and its open.
constexpr const char* kSwappedAway = "swapped-away";
class OpenSpy : public core::RealFileSystem {
 public:
  int openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    opened.emplace_back(name);
    if (swap_for == name) {
      swap_for.clear();
      EXPECT_EQ(::renameat(dir_fd, name, dir_fd, kSwappedAway), 0) << name;
      EXPECT_EQ(::renameat(dir_fd, swap_with.c_str(), dir_fd, name), 0) << name;
    }
    return core::RealFileSystem::openat(dir_fd, name, flags, mode);
  }
  std::vector<std::string> opened;
  std::string swap_for;
  std::string swap_with;
};

TEST(FilesListing, ShowsOnlyPlainFoldersAndTextFiles) {
  DocsRoot f;
  f.tree.file(f.at("notes.md"), "n");
  f.tree.file(f.at("b.txt"), "bb");
  f.tree.file(f.at("Sub/inner.md"), "i");
  f.tree.dir(f.at("any name"));
  f.tree.file(f.at("photo.png"), "p");
  f.tree.file("work/outside.md", "o");
  f.tree.link(f.at("link-out.md"), f.tree.path("work/outside.md"));
  f.tree.link(f.at("link-in.md"), "notes.md");
  f.tree.link(f.at("dir-link"), "Sub");
  f.tree.fifo(f.at("pipe.md"));
  f.tree.socket(f.at("sock.md"));
  for (const std::string_view denied : {".env", ".env.production", "id_rsa", "secrets.yaml", "My_Token.txt",
                                        "tokenizer.py", "state.db", "x.db-wal", "Auth.YAML", "Cookies"}) {
    f.tree.file(f.at(denied), "x");
  }
  f.tree.dir(f.at(".ssh"));
  f.tree.file(f.at("ctl\x01name.md"), "c");
  f.tree.file(f.at("bad\xff.md"), "b");
  f.tree.dir(f.at("dir\xff"));

  auto listing = list_managed_directory(f.places, kScope, "docs", "");
  ASSERT_TRUE(listing) << static_cast<int>(listing.error());
  EXPECT_EQ(listed_names(*listing),
            (std::vector<std::string>{"any name", "dir\xef\xbf\xbd", "Sub", "b.txt", "notes.md"}));
  EXPECT_EQ(listing->relative_path, "");
  EXPECT_EQ(listing->root.id, "docs");
  EXPECT_EQ(json::to_text(listing->scope), json::to_text(kScope));
  const auto& file = listing->entries[3];
  EXPECT_EQ(file.relative_path, "b.txt");
  EXPECT_EQ(file.size, 2u);
  ASSERT_TRUE(file.modified_at);
  EXPECT_TRUE(file.modified_at->ends_with("+00:00")) << *file.modified_at;
  EXPECT_EQ(listing->entries[2].size, std::nullopt);

  auto inner = list_managed_directory(f.places, kScope, "docs", "Sub/");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->relative_path, "Sub");
  ASSERT_EQ(inner->entries.size(), 1u);
  EXPECT_EQ(inner->entries[0].relative_path, "Sub/inner.md");
}

TEST(FilesListing, NothingButFilesAndFoldersIsOpened) {
  DocsRoot f;
  f.tree.file(f.at("notes.md"), "n");
  f.tree.fifo(f.at("pipe.md"));
  f.tree.socket(f.at("sock.md"));
  std::vector<std::string> nodes = {"pipe.md", "sock.md"};
  // A device node can be made only with the right to make one.
  if (::mknod(f.tree.path(f.at("null.md")).c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) nodes.push_back("null.md");
  OpenSpy spy;
  {
    test::ScopedFileSystem seam(spy);
    f.places.files = &spy;
    auto listing = list_managed_directory(f.places, kScope, "docs", "");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listed_names(*listing), std::vector<std::string>{"notes.md"});
    for (const std::string& node : nodes) {
      EXPECT_EQ(preview_error(f, node), ManagedFileError::not_regular_file) << node;
      EXPECT_EQ(list_managed_directory(f.places, kScope, "docs", node).error(), ManagedFileError::not_directory)
          << node;
      EXPECT_EQ(preview_error(f, node + "/x.md"), ManagedFileError::path_unavailable) << node;
    }
  }
  EXPECT_NE(std::find(spy.opened.begin(), spy.opened.end(), "notes.md"), spy.opened.end());
  for (const std::string& node : nodes) {
    EXPECT_EQ(std::find(spy.opened.begin(), spy.opened.end(), node), spy.opened.end()) << node << " was opened";
  }
}

TEST(FilesReading, ANameReplacedWhileItIsOpenedIsRefused) {
  DocsRoot f;
  f.tree.file(f.at("swap.md"), "s");
  f.tree.file(f.at("sub/inner.md"), "i");
  struct Case {
    std::string path;
    std::string swapped;  // the name replaced
    std::string by;       // what takes its place
  };
  for (const Case& c : std::vector<Case>{
           {"swap.md", "swap.md", "pipe"},
           {"swap.md", "swap.md", "other.md"},
           {"sub/inner.md", "sub", "pipe"},
       }) {
    if (c.by == "pipe") {
      f.tree.fifo(f.at("pipe"));
    } else {
      f.tree.file(f.at(c.by), "o");
    }
    OpenSpy spy;
    spy.swap_for = c.swapped;
    spy.swap_with = c.by;
    {
      test::ScopedFileSystem seam(spy);
      f.places.files = &spy;
      EXPECT_EQ(preview_error(f, c.path), ManagedFileError::path_unavailable) << c.swapped << " by " << c.by;
    }
    EXPECT_TRUE(spy.swap_for.empty()) << "no swap of " << c.swapped;
    std::filesystem::remove(f.tree.path(f.at(c.swapped)));
    std::filesystem::remove_all(f.tree.path(f.at(kSwappedAway)));
    f.tree.file(f.at("swap.md"), "s");
    f.tree.file(f.at("sub/inner.md"), "i");
  }
}

TEST(FilesReading, HardLinksOnlyFromRootsOfTheServiceUser) {
  DocsRoot f;
  const std::string env = f.tree.file("home/.tovrin/.env", "OPENAI_API_KEY=x");
  ASSERT_EQ(::link(env.c_str(), f.tree.path(f.at("env.md")).c_str()), 0);
  f.tree.file(f.at("plain.md"), "p");
  // The test's user owns the root: both names are its own.
  EXPECT_EQ(preview_error(f, "env.md"), std::nullopt);
  EXPECT_EQ(listed_names(*list_managed_directory(f.places, kScope, "docs", "")),
            (std::vector<std::string>{"env.md", "plain.md"}));

  f.places.service_uid = ::geteuid() + 1;
  EXPECT_EQ(preview_error(f, "env.md"), ManagedFileError::escapes_root);
  EXPECT_EQ(read_managed_download(f.places, kScope, "docs", "env.md").error(), ManagedFileError::escapes_root);
  EXPECT_EQ(preview_error(f, "plain.md"), std::nullopt);
  EXPECT_EQ(listed_names(*list_managed_directory(f.places, kScope, "docs", "")),
            std::vector<std::string>{"plain.md"});
}

TEST(FilesListing, LeavesOutWhatARequestCannotNameAgain) {
  DocsRoot f;
  f.tree.dir(f.at("~old"));
  f.tree.dir(f.at("c:x"));
  f.tree.file(f.at(" lead.md"), "l");
  f.tree.file(f.at("trail.md "), "t");
  f.tree.file(f.at("back\\slash.md"), "b");
  f.tree.file(f.at("kept.md"), "k");
  f.tree.file(f.at("Sub/~inner.md"), "i");
  f.tree.file(f.at("Sub/c:y.md"), "c");

  for (const auto& [folder, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"", {"Sub", "kept.md"}}, {"Sub", {"c:y.md", "~inner.md"}}}) {
    auto listing = list_managed_directory(f.places, kScope, "docs", folder);
    ASSERT_TRUE(listing) << folder;
    EXPECT_EQ(listed_names(*listing), names) << folder;
    // What this end lists, the operator's end accepts whole.
    const records::ManagedFileScope remote{"gw", "default", "gw", records::ManagedFileLocality::remote};
    listing->scope = remote;
    EXPECT_TRUE(check_remote_list_reply(json::to_text(*listing), remote, "docs", folder)) << folder;
  }
}

TEST(FilesListing, ModificationTimesAsTimeTexts) {
  DocsRoot f;
  const std::string path = f.tree.file(f.at("a.md"), "a");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'797'095'055, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto listing = list_managed_directory(f.places, kScope, "docs", "");
  ASSERT_TRUE(listing && listing->entries.size() == 1);
  EXPECT_EQ(listing->entries[0].modified_at, "2026-12-12T17:04:15.250+00:00");
}

TEST(FilesListing, StopsAtThreeHundredSorted) {
  DocsRoot f;
  f.tree.many_files(f.at("many"), 350, "f", ".txt");
  auto listing = list_managed_directory(f.places, kScope, "docs", "many");
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->entries.size(), 300u);
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < listing->entries.size(); ++i) {
    distinct.insert(listing->entries[i].name);
    if (i > 0) EXPECT_LT(listing->entries[i - 1].name, listing->entries[i].name);
  }
  EXPECT_EQ(distinct.size(), 300u);
}

TEST(FilesListing, Refusals) {
  DocsRoot f;
  f.tree.file(f.at("a.md"), "a");
  f.tree.dir(f.at(".git/objects"));
  struct Case {
    std::string root_id;
    std::string path;
    ManagedFileError error;
  };
  for (const Case& c : std::vector<Case>{
           {"docs", "a.md", ManagedFileError::not_directory},
           {"docs", "missing", ManagedFileError::path_unavailable},
           {"docs", ".git/objects", ManagedFileError::denied_path},
           {"docs", "../work", ManagedFileError::invalid_path},
           {"other", "", ManagedFileError::path_unavailable},
           {"Docs", "", ManagedFileError::invalid_path},
       }) {
    auto listing = list_managed_directory(f.places, kScope, c.root_id, c.path);
    EXPECT_EQ(listing ? std::nullopt : std::optional(listing.error()), c.error) << c.root_id << " " << c.path;
  }
  std::filesystem::remove(registry_path(f.places, "default"));
  EXPECT_EQ(list_managed_directory(f.places, kScope, "docs", "").error(), ManagedFileError::capability_unavailable);
}

TEST(FilesReading, PreviewAndDownloadTable) {
  DocsRoot f;
  f.tree.sized_file(f.at("exact.txt"), kPreviewLimit);
  f.tree.sized_file(f.at("over.txt"), kPreviewLimit + 1);
  f.tree.sized_file(f.at("big.md"), kDownloadLimit + 1);
  f.tree.file(f.at("nul.txt"), std::string("a\0b", 3));
  f.tree.file(f.at("latin1.txt"), "caf\xe9");
  f.tree.file(f.at("photo.png"), "png");
  f.tree.file(f.at(".env"), "A=1");
  struct Case {
    std::string path;
    std::optional<ManagedFileError> preview;
    std::optional<ManagedFileError> download;
  };
  for (const Case& c : std::vector<Case>{
           {"exact.txt", std::nullopt, std::nullopt},
           {"over.txt", ManagedFileError::too_large, std::nullopt},
           {"big.md", ManagedFileError::too_large, ManagedFileError::too_large},
           {"nul.txt", ManagedFileError::type_not_allowed, ManagedFileError::type_not_allowed},
           {"latin1.txt", ManagedFileError::unreadable, ManagedFileError::type_not_allowed},
           {"photo.png", ManagedFileError::type_not_allowed, ManagedFileError::type_not_allowed},
           {".env", ManagedFileError::denied_path, ManagedFileError::denied_path},
           {"", ManagedFileError::not_regular_file, ManagedFileError::not_regular_file},
           {"missing.md", ManagedFileError::path_unavailable, ManagedFileError::path_unavailable},
       }) {
    auto preview = read_managed_preview(f.places, kScope, "docs", c.path);
    EXPECT_EQ(preview ? std::nullopt : std::optional(preview.error()), c.preview) << c.path;
    auto download = read_managed_download(f.places, kScope, "docs", c.path);
    EXPECT_EQ(download ? std::nullopt : std::optional(download.error()), c.download) << c.path;
  }
}

TEST(FilesReading, RepliesCarryTheFileUnaltered) {
  DocsRoot f;
  const std::string text = "{\"path\":\"/srv/x\",\"key\":\"sk-abcdefghijklmnopqrstuvwx\"}\n\xe2\x82\xac";
  f.tree.file(f.at("Q3 report.md"), text);
  auto preview = read_managed_preview(f.places, kScope, "docs", "./Q3 report.md");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->content, text);
  EXPECT_EQ(preview->size, text.size());
  EXPECT_EQ(preview->name, "Q3 report.md");
  EXPECT_EQ(preview->relative_path, "Q3 report.md");
  EXPECT_EQ(preview->content_type, "text/markdown; charset=utf-8");

  auto download = read_managed_download(f.places, kScope, "docs", "Q3 report.md");
  ASSERT_TRUE(download);
  const http::Reply reply = build_download_reply(std::move(*download));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.buffered_body(), text);
  EXPECT_EQ(reply.headers.get("content-disposition"), "attachment; filename=\"Q3_report.md\"");
  EXPECT_EQ(reply.headers.get("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
  const auto contract = reply.headers.get(records::kFilesContractHeader);
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->find_first_of("=+/"), std::string_view::npos);
  auto metadata = records::decode_files_contract_header(*contract);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->name, "Q3 report.md");
  EXPECT_EQ(metadata->size, text.size());
  EXPECT_EQ(metadata->root.id, "docs");
}

TEST(FilesReading, DownloadHeadersThatCannotBeFormedAre500) {
  ManagedFileDownload download;
  download.metadata.name = "a.md";
  download.metadata.content_type = "text/plain\r\nx: y";
  const http::Reply reply = build_download_reply(download);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.buffered_body(), R"({"error":"managed file content type is invalid"})");
  EXPECT_EQ(reply.headers.get("x-ombrel-files-read-only"), "true");
}

}  // namespace
}  // namespace ombrel::files
