#include "core/files/fs_temp.hpp"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

namespace ombrel::core {

namespace fs = std::filesystem;

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_hex_run(std::string_view text) {
  for (char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

// 8-4-4-4-12 lower-case hex digits, as uuid_v4() writes them.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_at = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_at ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

struct StagedRegistry {
  std::mutex mutex;
  std::set<std::string> paths;
  bool abandoned = false;
};

StagedRegistry& staged_registry() {
  static StagedRegistry registry;
  return registry;
}

}  // namespace

TempNamePattern default_temp_pattern(std::string_view target_name) {
  return TempNamePattern{"." + std::string(target_name) + ".tmp-", TempNamePattern::Random::hex16, ""};
}

bool matches_temp_pattern(std::string_view name, const TempNamePattern& pattern) {
  if (pattern.prefix.empty() && pattern.suffix.empty()) return false;
  if (name.size() < pattern.prefix.size() + pattern.suffix.size()) return false;
  if (!name.starts_with(pattern.prefix) || !name.ends_with(pattern.suffix)) return false;
  std::string_view random = name.substr(pattern.prefix.size(), name.size() - pattern.prefix.size() - pattern.suffix.size());
  switch (pattern.random) {
    case TempNamePattern::Random::hex16:
      return random.size() == 16 && is_hex_run(random);
    case TempNamePattern::Random::uuid:
      return is_uuid_text(random);
  }
  return false;
}

std::size_t sweep_temporaries(const fs::path& dir, std::span<const TempNamePattern> patterns) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool ours = false;
    for (const auto& pattern : patterns) ours = ours || matches_temp_pattern(name, pattern);
    if (!ours) continue;
    std::error_code status_ec;
    if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

void abandon_staged_files() {
  auto& registry = staged_registry();
  std::lock_guard lock(registry.mutex);
  registry.abandoned = true;
  for (const auto& path : registry.paths) (void)::unlink(path.c_str());
  registry.paths.clear();
}

int create_staged_file(const fs::path& temp_path, const std::function<int()>& create) {
  auto& registry = staged_registry();
  std::lock_guard lock(registry.mutex);
  if (registry.abandoned) {
    errno = ECANCELED;
    return -1;
  }
  const int fd = create();
  if (fd >= 0) registry.paths.insert(temp_path.string());
  return fd;
}

void unregister_staged_file(const fs::path& temp_path) {
  auto& registry = staged_registry();
  std::lock_guard lock(registry.mutex);
  registry.paths.erase(temp_path.string());
}

}  // namespace ombrel::core
