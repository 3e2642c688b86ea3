#include "files/roots.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files_fixture.hpp"

namespace ombrel::files {
namespace {

using test_support::FilesFixture;

std::string root_json(std::string_view id, std::string_view label, const std::string& path,
                      std::string_view kind = "project") {
  return R"({"id":")" + std::string(id) + R"(","label":")" + std::string(label) + R"(","path":")" + path +
         R"(","kind":")" + std::string(kind) + R"("})";
}

std::string document(const std::vector<std::string>& roots, std::string_view extra = "") {
  std::string text = R"({"version":1)" + std::string(extra) + R"(,"roots":[)";
  for (std::size_t i = 0; i < roots.size(); ++i) text += (i ? "," : "") + roots[i];
  return text + "]}";
}

// The ids a registry offers, or "403" when it is unusable.
std::vector<std::string> offered(const FilesFixture& f, std::string_view profile = "default") {
  auto roots = load_file_roots(f.places, profile);
  if (!roots) return {std::to_string(managed_file_error_info(roots.error()).status)};
  std::vector<std::string> ids;
  for (const auto& root : *roots) ids.push_back(root.id);
  return ids;
}

TEST(FileRoots, RegistryTable) {
  FilesFixture f;
  const std::string a = f.tree.dir("home/projects/a");
  const std::string b = f.tree.dir("work/b");
  const std::string ok = root_json("a", "A", a);
  const auto padded = [&](std::size_t total) {
    std::string text = document({ok});
    text.insert(text.size() - 1, std::string(total - text.size(), ' '));
    return text;
  };
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(root_json("r" + std::to_string(i), "R", a));
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", document({ok, root_json("b", " B ", b, "repo")}), {"a", "b"}},
           {"65536 bytes", padded(65'536), {"a"}},
           {"65537 bytes", padded(65'537), {"403"}},
           {"extra member", document({ok}, R"(,"owner":"x")"), {"403"}},
           {"root without kind", document({R"({"id":"a","label":"A","path":")" + a + R"("})"}), {"403"}},
           {"root with extra member", document({R"({"id":"a","label":"A","path":")" + a +
                                                R"(","kind":"repo","x":1})"}),
            {"403"}},
           {"repeated member", R"({"version":1,"version":1,"roots":[]})", {"403"}},
           {"version 2", R"({"version":2,"roots":[]})", {"403"}},
           {"version 256", R"({"version":256,"roots":[]})", {"403"}},
           {"no version", R"({"roots":[]})", {"403"}},
           {"not JSON", "{", {"403"}},
           {"trailing text", R"({"version":1} x)", {"403"}},
           {"17 roots", document(seventeen), {"403"}},
           {"no roots member", R"({"version":1,"terminal_cwd":null})", {}},
           {"root rules", document({root_json("long", std::string(81, 'l'), a), root_json("term", "T", a, "terminal_cwd"),
                                    root_json("Bad", "B", a), root_json("ctl", "a\\u0085b", a),
                                    root_json("blank", "  ", a), ok}),
            {"a"}},
           {"80-byte label", document({root_json("a", std::string(80, 'l'), a)}), {"a"}},
           {"first of an id wins even unresolved",
            document({root_json("docs", "D", f.tree.path("missing")), root_json("docs", "D", a)}), {}},
           {"terminal root first", document({ok, root_json("terminal-cwd", "T", b)}, R"(,"terminal_cwd":")" + b + "\""),
            {"terminal-cwd", "a"}},
           {"terminal root unusable", document({ok}, R"(,"terminal_cwd":"relative")"), {"a"}},
       }) {
    f.registry(c.text);
    EXPECT_EQ(offered(f), c.ids) << c.name;
  }
  std::filesystem::remove(registry_path(f.places, "default"));
  EXPECT_EQ(offered(f), std::vector<std::string>{"403"});
  f.tree.file("work/registry.json", document({ok}));
  f.tree.link("home/.tovrin/ombrel-files.json", f.tree.path("work/registry.json"));
  EXPECT_EQ(offered(f), std::vector<std::string>{"a"}) << "a link to the registry is followed";
  std::filesystem::remove(registry_path(f.places, "default"));
  f.tree.dir("home/.tovrin/ombrel-files.json");
  EXPECT_EQ(offered(f), std::vector<std::string>{"403"}) << "a folder in the registry's place";
}

TEST(FileRoots, ProfilesReadTheirOwnRegistry) {
  FilesFixture f;
  const std::string a = f.tree.dir("home/projects/a");
  f.registry(document({root_json("work-root", "W", a)}), "work");
  EXPECT_EQ(registry_path(f.places, "work"), f.tree.path("home/.tovrin/profiles/work/ombrel-files.json"));
  EXPECT_EQ(offered(f, "work"), std::vector<std::string>{"work-root"});
  EXPECT_EQ(offered(f, "default"), std::vector<std::string>{"403"});
}

TEST(FileRoots, RootsThatMustNotBeOffered) {
  FilesFixture f;
  const std::string real = f.tree.dir("work/real");
  f.tree.link("work/via-link", real);
  f.tree.dir("work/hop/inner");
  f.tree.link("work/hop-link", f.tree.path("work/hop"));
  f.tree.link("home/.tovrin-link", f.tree.path("home/.tovrin"));
  struct Case {
    std::string path;
    bool offered;
  };
  for (const Case& c : std::vector<Case>{
           {real, true},
           {f.tree.dir("home/sibling"), true},
           {f.tree.path("home/./sibling"), true},
           {f.tree.path("work/hop-link/inner"), true},
           {f.tree.path("work/via-link"), false},
           {f.tree.path("home"), false},
           {f.tree.path("home/"), false},
           {f.dir.str(), false},
           {"/", false},
           {f.tree.dir("home/.tovrin/skills"), false},
           {f.tree.path("home/.tovrin"), false},
           {f.tree.path("home/.tovrin-link/skills"), false},
           {f.tree.dir("work/.ssh/keys"), false},
           {f.tree.dir("work/tokens"), false},
           {f.tree.dir("work/Chrome"), false},
           {f.tree.file("work/plain.txt", "x"), false},
           // The kernel's own trees, by whole components.
           {"/dev", false},
           {"/proc", false},
           {"/proc/1", false},
           {"/sys", false},
           {"/sys/kernel", false},
           {f.tree.dir("work/dev"), true},
           {f.tree.dir("work/proc/sys"), true},
           {f.tree.dir("work/devices"), true},
           {f.tree.path("work/missing"), false},
           {"work/real", false},
           {"", false},
       }) {
    const auto resolved = real_path_of_fd({"docs", "Docs", records::ManagedFileRootKind::project}, c.path, f.places);
    EXPECT_EQ(resolved.has_value(), c.offered) << c.path;
    if (resolved) EXPECT_EQ(resolved->real_path, std::filesystem::canonical(c.path).string());
  }
}

TEST(FileRoots, FindsRootsByExactId) {
  FilesFixture f;
  f.single_root(f.tree.dir("work/docs"));
  auto roots = load_file_roots(f.places, "default");
  ASSERT_TRUE(roots);
  EXPECT_EQ((*find_file_root(*roots, "docs"))->label, "Docs");
  EXPECT_EQ(find_file_root(*roots, "other").error(), ManagedFileError::path_unavailable);
  EXPECT_EQ(find_file_root(*roots, " docs").error(), ManagedFileError::invalid_path);
  EXPECT_EQ(find_file_root(*roots, "Docs").error(), ManagedFileError::invalid_path);
}

TEST(FilePaths, ParseTable) {
  using P = std::vector<std::string>;
  struct Case {
    std::string text;
    std::optional<P> path;
  };
  for (const Case& c : std::vector<Case>{
           {"", P{}},
           {"  ", P{}},
           {".", P{}},
           {"a//b/./c/", P{"a", "b", "c"}},
           {" notes/x.md ", P{"notes", "x.md"}},
           {"a/b..c/.d", P{"a", "b..c", ".d"}},
           {std::string(512, 'a'), P{std::string(512, 'a')}},
           {std::string(513, 'a'), std::nullopt},
           {"../x", std::nullopt},
           {"a/../b", std::nullopt},
           {"/etc", std::nullopt},
           {"~/x", std::nullopt},
           {"C:x", std::nullopt},
           {"a\\b", std::nullopt},
           {"a\tb", std::nullopt},
           {"a\x7f", std::nullopt},
           {"a\xc2\x85" "b", std::nullopt},
           {"a\xc2\x85", P{"a"}},
           {std::string("a\0b", 3), std::nullopt},
       }) {
    const auto parsed = parse_relative_path(c.text);
    if (c.path) {
      EXPECT_EQ(parsed, *c.path) << c.text;
    } else {
      EXPECT_EQ(parsed, std::unexpected(ManagedFileError::invalid_path)) << c.text;
    }
  }
  EXPECT_EQ(join_relative_path(P{"a", "b\xff", "c"}), "a/b\xef\xbf\xbd/c");
  EXPECT_EQ(join_relative_path(P{}), "");
}

TEST(FilePaths, DenyTable) {
  for (const std::string_view denied :
       {".env", ".env.production", "id_rsa", "secrets.yaml", "My_Token.txt", "tokenizer.py", "state.db",
        "history.sqlite3", "x.sqlite", "x.db-wal", "x.db-shm", "Auth.YAML", "auth.config", "Cookies", "Login Data",
        "KNOWN_HOSTS", ".git", "google-chrome", "credentials.json", "a/.ssh/b", "transcripts/x.md"}) {
    EXPECT_TRUE(is_denied_path(denied)) << denied;
  }
  for (const std::string_view allowed :
       {"environment.md", "x.env", "auth.md", ".db", "auth", "db", "session.md", "notes/readme", "..", "/srv/x"}) {
    EXPECT_FALSE(is_denied_path(allowed)) << allowed;
  }
  const std::vector<std::string> components{"docs", "Secret Plans", "x.md"};
  EXPECT_TRUE(is_denied_path(components));
}

TEST(FilePaths, ContentTypeTable) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> type;
  };
  for (const Case& c : {
           Case{"README", "text/plain; charset=utf-8"},
           Case{"LICENSE", "text/plain; charset=utf-8"},
           Case{"Makefile", "text/plain; charset=utf-8"},
           Case{"notes.MD", "text/markdown; charset=utf-8"},
           Case{"x.jsonl", "application/json; charset=utf-8"},
           Case{"a.yml", "application/yaml; charset=utf-8"},
           Case{"page.HTM", "text/html; charset=utf-8"},
           Case{"x.gitignore", "text/plain; charset=utf-8"},
           Case{"main.rs", "text/plain; charset=utf-8"},
           Case{".gitignore", std::nullopt},
           Case{"image.png", std::nullopt},
           Case{"readme.", std::nullopt},
           Case{"noext", std::nullopt},
           Case{"bad\xff.md", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(managed_content_type(c.name), c.type) << c.name;
  }
}

TEST(FilePaths, OpensBeneathTheRootOnlyWithoutLinks) {
  FilesFixture f;
  const std::string root = f.tree.dir("work/root");
  f.tree.file("work/root/a/b/c.md", "c");
  f.tree.file("work/outside.md", "o");
  f.tree.link("work/root/to-inside.md", "a/b/c.md");
  f.tree.link("work/root/to-outside.md", f.tree.path("work/outside.md"));
  f.tree.link("work/root/dir-link", "a");
  f.tree.fifo("work/root/pipe.md");
  f.tree.socket("work/root/sock.md");
  f.single_root(root);
  auto roots = load_file_roots(f.places, "default");
  ASSERT_TRUE(roots && roots->size() == 1);
  using P = std::vector<std::string>;
  struct Case {
    P path;
    WantedType wanted;
    std::optional<ManagedFileError> error;
  };
  for (const Case& c : std::vector<Case>{
           {P{"a", "b", "c.md"}, WantedType::regular_file, std::nullopt},
           {P{}, WantedType::directory, std::nullopt},
           {P{"a", "b"}, WantedType::directory, std::nullopt},
           {P{"to-inside.md"}, WantedType::regular_file, ManagedFileError::escapes_root},
           {P{"to-outside.md"}, WantedType::regular_file, ManagedFileError::escapes_root},
           {P{"dir-link", "b", "c.md"}, WantedType::regular_file, ManagedFileError::escapes_root},
           {P{"missing.md"}, WantedType::regular_file, ManagedFileError::path_unavailable},
           {P{"a", "b", "c.md", "d"}, WantedType::regular_file, ManagedFileError::path_unavailable},
           {P{}, WantedType::regular_file, ManagedFileError::not_regular_file},
           {P{"pipe.md"}, WantedType::regular_file, ManagedFileError::not_regular_file},
           {P{"pipe.md"}, WantedType::directory, ManagedFileError::not_directory},
           {P{"pipe.md", "x.md"}, WantedType::regular_file, ManagedFileError::path_unavailable},
           {P{"sock.md"}, WantedType::regular_file, ManagedFileError::not_regular_file},
           {P{"a", "b", "c.md"}, WantedType::directory, ManagedFileError::not_directory},
       }) {
    auto opened = open_beneath_root(roots->front(), c.path, c.wanted);
    EXPECT_EQ(opened ? std::nullopt : std::optional(opened.error()), c.error) << join_relative_path(c.path);
  }
}

TEST(FilePaths, ReadBoundedRefusesPastTheLimit) {
  FilesFixture f;
  f.tree.sized_file("work/f.txt", 10);
  const auto open_file = [&] { return core::UniqueFd(::open(f.tree.path("work/f.txt").c_str(), O_RDONLY)); };
  EXPECT_EQ(read_bounded(open_file(), 10, core::file_system()), std::string(10, 'a'));
  EXPECT_EQ(read_bounded(open_file(), 9, core::file_system()), std::unexpected(ManagedFileError::too_large));
  EXPECT_EQ(read_bounded(core::UniqueFd(::open(f.tree.path("work").c_str(), O_RDONLY)), 9, core::file_system()),
            std::unexpected(ManagedFileError::unreadable));
}

}  // namespace
}  // namespace ombrel::files
