#pragma once

// A home directory with its agent home, a tree to put roots in, and the
// registry writer, for the managed-files tests.

#include <unistd.h>

#include <string>
#include <string_view>

#include "files/roots.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::files::test_support {

class FilesFixture {
 public:
  FilesFixture() : tree(dir.path()) {
    tree.dir("home/.tovrin");
    places = FilePlaces{tree.path("home"), tree.path("home/.tovrin"), ::geteuid(), &core::file_system()};
  }

  // The registry of `profile` holding `text`.
  void registry(std::string_view text, std::string_view profile = "default") const {
    tree.file(registry_path(places, profile).substr(dir.str().size() + 1), text);
  }
  // A registry of one project root "docs" at `path`.
  void single_root(const std::string& path) const {
    registry(R"({"version":1,"roots":[{"id":"docs","label":"Docs","path":")" + path + R"(","kind":"project"}]})");
  }

  test::TempDir dir;
  test::FileTree tree;
  FilePlaces places;
};

}  // namespace ombrel::files::test_support
