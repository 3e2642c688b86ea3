// The skill files' path rules on a real skills folder: which folder a
// skill name resolves to (resolve_skill_dir, the listing), which file a
// read opens and which a write replaces. The skills hold links out of the
// skill and of the skills folder, a link to a skill outside, a link inside
// the skill and a FIFO. The first byte picks the call; then come the skill
// name, the file path (one line each) and, for a write, the content.
// Beyond "no crash" it checks that
// - a refusal carries its fixed status and text;
// - a resolved skill lies strictly below the skills folder and holds a
//   SKILL.md;
// - a listing names only entries below the skill, none through a link;
// - a read gives the bytes of a file that resolves inside the skill, never
//   of one outside it;
// - a write changes nothing outside the skill, and what it wrote reads
//   back equal.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "skills/route_errors.hpp"
#include "core/files/fs.hpp"
#include "skills/files/skill_files.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ombrel;
namespace fs = std::filesystem;

constexpr std::string_view kOutsideText = "OUTSIDE-SKILL-SECRET-93b1";

struct Skills {
  test::TempDir dir;
  test::FileTree tree{dir.path()};
  std::string root = dir.str() + "/skills";

  Skills() { build(); }

  void build() const {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(dir.path() / "outside", ec);
    tree.file("skills/SKILL.md", "# the folder itself");
    tree.file("skills/alpha/SKILL.md", "---\nname: alpha\n---\n");
    tree.file("skills/alpha/notes.md", "notes");
    tree.file("skills/alpha/sub/x.txt", "x");
    tree.link("skills/alpha/inner.md", "notes.md");
    tree.link("skills/alpha/out.md", "../../outside/secret.md");
    tree.link("skills/alpha/outdir", "../../outside");
    tree.link("skills/alpha/abs", dir.str() + "/outside");
    tree.fifo("skills/alpha/pipe");
    tree.file("skills/cat/beta/SKILL.md", "beta");
    tree.link("skills/gamma", "../outside/skill");
    tree.file("outside/secret.md", kOutsideText);
    tree.file("outside/skill/SKILL.md", kOutsideText);
  }
};

const Skills& skills() {
  static const Skills instance;
  return instance;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool lies_within(const fs::path& path, const fs::path& base, bool strictly) {
  const std::string p = path.string();
  const std::string b = base.string();
  if (p == b) return !strictly;
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

bool known_refusal(const core::Error& e, std::string_view skill_name) {
  const std::string_view m = e.message;
  switch (skills::kSkillsErrors.status(e.code)) {
    case 403:
      return m == skills::kAccessDenied;
    case 404:
      return m == "Skill not found: " + std::string(skill_name) || m == skills::kFileNotFound;
    case 409:
      return m == skills::kMaskedTextRefused;
    case 413:
      return m == skills::kSkillFileTooLarge;
    case 500:
      return m.starts_with("Failed to access skill path: ") || m.starts_with("Failed to create directory: ") ||
             m.starts_with("Failed to write skill file: ") || m.starts_with("Failed to read skill files: ") ||
             m.starts_with("Failed to stat skill file: ");
    default:
      return false;
  }
}

// Every object under the base folder but the skill's own, by path: its
// type and what it holds or where it points.
std::map<std::string, std::string> outside_of(const fs::path& skill) {
  std::map<std::string, std::string> seen;
  const fs::path base = skills().dir.path();
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (lies_within(p, skill, false)) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode & S_IFMT) + ":";
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) what += read_all(p);
    seen[p.string()] = what;
  }
  return seen;
}

void check_resolved(const std::string& dir) {
  const fs::path root = fs::canonical(skills().root);
  FUZZ_CHECK(lies_within(dir, root, true));
  FUZZ_CHECK(fs::exists(fs::path(dir) / "SKILL.md"));
}

void listing(std::string_view name) {
  const auto listed = skills::list_skill_files(skills().root, name, core::file_system());
  if (!listed) {
    FUZZ_CHECK(known_refusal(listed.error(), name));
    return;
  }
  check_resolved(listed->dir);
  for (const auto& entry : listed->files) {
    fs::path walked = listed->dir;
    for (const auto& part : fs::path(entry.relative_path).parent_path()) {
      FUZZ_CHECK(part != ".." && part != ".");
      walked /= part;
      FUZZ_CHECK(fs::is_directory(fs::symlink_status(walked)));
    }
  }
}

void reading(std::string_view name, std::string_view file) {
  const auto read = skills::read_skill_file(skills().root, name, file, core::file_system());
  if (!read) {
    FUZZ_CHECK(known_refusal(read.error(), name));
    return;
  }
  const auto dir = skills::resolve_skill_dir(skills().root, name);
  FUZZ_CHECK(dir.has_value());
  FUZZ_CHECK(lies_within(read->path, *dir, true));
  FUZZ_CHECK(read->content.find(kOutsideText) == std::string::npos);
  FUZZ_CHECK(read_all(read->path) == read->content);
}

// Every object of the tree, by path.
std::map<std::string, std::string> whole_tree() { return outside_of(fs::path("/nonexistent-region")); }

std::map<std::string, std::string> without(std::map<std::string, std::string> objects, const fs::path& region) {
  std::erase_if(objects, [&](const auto& object) { return lies_within(object.first, region, false); });
  return objects;
}

void writing(std::string_view name, std::string_view file, std::string_view content) {
  static const auto as_built = whole_tree();
  const auto dir = skills::resolve_skill_dir(skills().root, name);
  const fs::path region = dir ? fs::path(*dir) : fs::path(skills().root);
  const auto written = skills::write_skill_file(skills().root, name, file, content, core::file_system());
  if (!written) {
    FUZZ_CHECK(known_refusal(written.error(), name));
  } else {
    FUZZ_CHECK(dir.has_value());
    // The answer is the target as joined, invalid UTF-8 as U+FFFD; a
    // trailing "/" names the entry before it.
    std::string joined = (fs::path(*dir) / fs::path(file)).string();
    FUZZ_CHECK(*written == core::utf8_lossy(joined));
    // "." and ".." are applied by name before any folder is walked or made
    // ("new/../x.md" writes x.md without making "new"), and a trailing "/"
    // or "/." names the entry before it.
    fs::path target = fs::path(joined).lexically_normal();
    if (!target.has_filename()) target = target.parent_path();
    std::error_code ec;
    const fs::path real = fs::canonical(target, ec);
    FUZZ_CHECK(!ec && lies_within(real, *dir, true));
    FUZZ_CHECK(read_all(real) == content);
  }
  const auto now = whole_tree();
  FUZZ_CHECK(without(now, region) == without(as_built, region));
  if (now != as_built) skills().build();
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const auto [name, after] = fuzz::split_first_line(fuzz::as_text(data + 1, size - 1));
  const auto [file, content] = fuzz::split_first_line(after);
  switch (data[0] % 3) {
    case 0:
      listing(name);
      break;
    case 1:
      reading(name, file);
      break;
    default:
      writing(name, file, content);
      break;
  }
  return 0;
}
