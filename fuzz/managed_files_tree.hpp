#pragma once
// The file tree the managed-file targets browse, made once per process: a
// home with its agent home, one capability root holding plain files, a
// denied name, a FIFO and links that lead out of it (to a folder and a file
// beside the root, by relative and absolute text, and one to itself), and
// the folder outside the root those links reach, and names that the path
// rules read otherwise where they stand. Every object reachable
// beneath the root without following a link is remembered by device and
// inode, so that a target can tell whether what it opened lies inside.

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/files/fs.hpp"
#include "files/roots.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::fuzz {

inline constexpr std::string_view kOutsideText = "OUTSIDE-SECRET-d41f";
inline constexpr std::string_view kDeniedText = "DENIED-ENV-7c2a";

class ManagedFilesTree {
 public:
  ManagedFilesTree() : tree(dir.path()) {
    tree.dir("home/.tovrin");
    places = files::FilePlaces{tree.path("home"), tree.path("home/.tovrin"), static_cast<uid_t>(-1), &core::file_system()};
    root = tree.dir("work/root");
    tree.file("work/root/docs/a.md", "# alpha\n");
    tree.file("work/root/docs/notes.txt", "notes");
    tree.file("work/root/docs/.env", kDeniedText);
    tree.file("work/root/docs/empty.json", "");
    tree.file("work/root/docs/bin.txt", std::string_view("a\0b", 3));
    tree.file("work/root/docs/latin1.md", "caf\xe9");
    tree.file("work/root/sub/deep/b.json", "{\"b\":1}");
    tree.file("work/root/sub/photo.png", "\x89PNG");
    tree.file("work/root/README", "read me");
    tree.fifo("work/root/pipe.txt");
    tree.file("work/root/~old/x.md", "x");
    tree.dir("work/root/c:x");
    tree.file("work/root/ lead.md", "lead");
    tree.file("work/root/back\\slash.md", "back");
    tree.file("outside/secret.md", kOutsideText);
    tree.file("outside/.env", kOutsideText);
    tree.link("work/root/out", "../../outside");
    tree.link("work/root/abs", tree.path("outside"));
    tree.link("work/root/secret.md", "../../outside/secret.md");
    tree.link("work/root/docs/up.md", "../../../outside/secret.md");
    tree.link("work/root/loop", "loop");
    remember(root);
  }

  // Whether the object `st` describes was reached beneath the root.
  bool inside(const struct stat& st) const { return inside_.contains({st.st_dev, st.st_ino}); }

  // `text` with every "@B" replaced by the tree's base folder.
  std::string expand(std::string_view text) const {
    const std::string base = dir.str();
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      if (text.substr(at, 2) == "@B") {
        out += base;
        at += 2;
      } else {
        out.push_back(text[at++]);
      }
    }
    return out;
  }

  void write_registry(std::string_view text, std::string_view profile = "default") const {
    tree.file(files::registry_path(places, profile).substr(dir.str().size() + 1), text);
  }

  test::TempDir dir;
  test::FileTree tree;
  files::FilePlaces places;
  std::string root;

 private:
  void remember(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;
    inside_.insert({st.st_dev, st.st_ino});
    if (!S_ISDIR(st.st_mode)) return;
    for (const auto& entry : std::filesystem::directory_iterator(path)) remember(entry.path());
  }

  std::set<std::pair<dev_t, ino_t>> inside_;
};

}  // namespace ombrel::fuzz
