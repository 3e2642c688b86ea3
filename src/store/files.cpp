#include "store/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/files/fs.hpp"
#include "store/paths.hpp"

namespace ombrel::store {

std::string os_error_text(int err) {
  if (err == kNotRegularFileError) return std::string(core::kNotRegularFile);
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string store_sibling(std::string_view store_path, std::string_view name) {
  const std::size_t slash = store_path.rfind('/');
  if (slash == std::string_view::npos) return std::string(name);
  // "/store.json" lives in "/".
  std::string_view folder = store_path.substr(0, slash == 0 ? 1 : slash);
  return join_path(folder, name);
}

std::string with_extension(std::string_view path, std::string_view extension) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = path.substr(name_start);
  std::size_t dot = name.rfind('.');
  std::string out;
  // A name that begins with its only dot (".json"), and "..", have no extension.
  if (dot == std::string_view::npos || dot == 0 || name == "..") {
    out.assign(path);
  } else {
    out.assign(path.substr(0, name_start + dot));
  }
  out.push_back('.');
  out.append(extension);
  return out;
}

int create_private_dirs(std::string_view path, bool tighten_existing) {
  if (path.empty()) return ENOENT;
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // A link to a folder is used as it is, as the operator made it.
  struct stat st{};
  const bool is_link = ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  auto made = core::ensure_private_dir(p, tighten_existing && !is_link ? core::ExistingDir::tighten
                                                                       : core::ExistingDir::leave);
  if (made) return 0;
  return made.error().errno_value != 0 ? made.error().errno_value : EIO;
}

std::expected<std::string, int> read_whole_file(const std::string& path, std::size_t cap) {
  auto fd = core::open_regular_file(path, O_RDONLY, 0);
  if (!fd) return std::unexpected(fd.error().errno_value != 0 ? fd.error().errno_value : kNotRegularFileError);
  auto read = core::read_capped(fd->get(), cap, core::size_hint_of(fd->get()));
  if (!read) return std::unexpected(read.error().errno_value);
  if (read->too_long) return std::unexpected(EFBIG);
  return std::move(read->bytes);
}

}  // namespace ombrel::store
