#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "files/browse_routes.hpp"
#include "files/gateway_routes.hpp"
#include "files_fixture.hpp"
#include "records/files.hpp"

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
