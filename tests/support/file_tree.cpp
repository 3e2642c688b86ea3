#include "support/file_tree.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace ombrel::test {

namespace {

std::filesystem::path with_parent(const std::filesystem::path& base, std::string_view relative) {
  const std::filesystem::path p = base / relative;
  std::filesystem::create_directories(p.parent_path());
  return p;
}

}  // namespace

std::string FileTree::dir(std::string_view relative) const {
  const std::filesystem::path p = base_ / relative;
  std::filesystem::create_directories(p);
  return p.string();
}

std::string FileTree::file(std::string_view relative, std::string_view content) const {
  const std::filesystem::path p = with_parent(base_, relative);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p.string();
}

std::string FileTree::sized_file(std::string_view relative, std::size_t size, char fill) const {
  return file(relative, std::string(size, fill));
}

std::string FileTree::link(std::string_view relative, std::string_view target) const {
  const std::filesystem::path p = with_parent(base_, relative);
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0) throw std::runtime_error("cannot link " + p.string());
  return p.string();
}

std::string FileTree::fifo(std::string_view relative) const {
  const std::filesystem::path p = with_parent(base_, relative);
  if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("cannot make FIFO " + p.string());
  return p.string();
}

std::string FileTree::socket(std::string_view relative) const {
  const std::filesystem::path p = with_parent(base_, relative);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (p.string().size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, p.c_str(), p.string().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  ::close(fd);
  if (bound != 0) throw std::runtime_error("cannot bind " + p.string());
  return p.string();
}

void FileTree::many_files(std::string_view folder, std::size_t count, std::string_view prefix,
                          std::string_view suffix) const {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = std::string(prefix) + std::to_string(i) + std::string(suffix);
    file(std::string(folder) + "/" + name, name);
  }
}

}  // namespace ombrel::test
