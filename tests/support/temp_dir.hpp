#pragma once

#include <filesystem>
#include <string>

namespace ombrel::test {

// A fresh folder under the system temp folder, removed with everything in it
// when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Creates parent folders and writes `content` to path()/relative.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;
  std::filesystem::path mkdir(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace ombrel::test
