#pragma once

// Builds the file trees the managed-files tests browse: plain files of exact
// sizes and contents, folders, symbolic links, FIFOs, sockets and folders of
// many files, all under one base folder that the caller owns.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel::test {

class FileTree {
 public:
  explicit FileTree(std::filesystem::path base) : base_(std::move(base)) {}

  const std::filesystem::path& base() const { return base_; }
  std::string path(std::string_view relative) const { return (base_ / relative).string(); }

  // The folder and its parents.
  std::string dir(std::string_view relative) const;
  // A file holding exactly `content`, its parents made.
  std::string file(std::string_view relative, std::string_view content) const;
  // A file of exactly `size` bytes of `fill`.
  std::string sized_file(std::string_view relative, std::size_t size, char fill = 'a') const;
  // A symbolic link at `relative` whose text is `target` (written as given:
  // absolute, or relative to the link's folder).
  std::string link(std::string_view relative, std::string_view target) const;
  // A FIFO and a listening-free Unix socket file.
  std::string fifo(std::string_view relative) const;
  std::string socket(std::string_view relative) const;
  // `count` files named <prefix><n><suffix> (n from 0) in the folder, each
  // holding its own name.
  void many_files(std::string_view folder, std::size_t count, std::string_view prefix,
                  std::string_view suffix) const;

 private:
  std::filesystem::path base_;
};

}  // namespace ombrel::test
