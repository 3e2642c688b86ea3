// The managed files' path policy on a real tree: a client's relative path
// (parse_relative_path, join_relative_path, the deny rules, the content
// types, the audit form of the path) and what it opens beneath a root
// (open_beneath_root); or, with an input led by "{", a profile's roots
// registry as its owner writes it ("@B" stands for the tree's base folder)
// and the roots it yields. Beyond "no crash" it checks that
// - a refusal is one of the errors its function names;
// - a parsed path holds only normal components, and joined and parsed again
//   gives the same components and the same deny verdict;
// - whatever opens beneath the root was reached beneath it without a link,
//   and is of the type asked for;
// - a usable root is a directory that is neither the home, one of its
//   ancestors, inside the agent home nor denied, and the roots have valid,
//   unique ids and labels, the terminal root only first.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/text/text.hpp"
#include "files/gateway/client.hpp"
#include "files/roots.hpp"
#include "core/files/fs.hpp"
#include "fuzz_check.hpp"
#include "managed_files_tree.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace {

using namespace ombrel;
using files::ManagedFileError;

const fuzz::ManagedFilesTree& tree() {
  static const fuzz::ManagedFilesTree instance;
  return instance;
}

bool is_known_type(std::string_view type) {
  for (std::string_view known :
       {"text/plain; charset=utf-8", "text/markdown; charset=utf-8", "application/json; charset=utf-8",
        "application/yaml; charset=utf-8", "application/toml; charset=utf-8", "application/xml; charset=utf-8",
        "text/html; charset=utf-8", "text/css; charset=utf-8", "text/csv; charset=utf-8"}) {
    if (type == known) return true;
  }
  return false;
}

void check_components(const files::RelativePath& path) {
  for (const std::string& c : path) {
    FUZZ_CHECK(!c.empty() && c != "." && c != "..");
    FUZZ_CHECK(c.find_first_of("/\\") == std::string::npos);
    FUZZ_CHECK(!core::contains_control(c));
  }
}

void check_open(const files::RelativePath& path) {
  const auto& t = tree();
  // The tree is the fuzzer's own: its files may have more than one name.
  static const files::ResolvedFileRoot root{
      "docs", "docs", records::ManagedFileRootKind::project, t.root,
      std::make_shared<const core::UniqueFd>(::open(t.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), true,
      &core::file_system()};
  for (auto wanted : {files::WantedType::regular_file, files::WantedType::directory}) {
    auto opened = files::open_beneath_root(root, path, wanted);
    if (!opened) {
      const auto e = opened.error();
      FUZZ_CHECK(e == ManagedFileError::escapes_root || e == ManagedFileError::path_unavailable ||
                 e == ManagedFileError::not_regular_file || e == ManagedFileError::not_directory);
      continue;
    }
    struct stat st{};
    FUZZ_CHECK(::fstat(opened->get(), &st) == 0);
    FUZZ_CHECK(t.inside(st));
    FUZZ_CHECK(wanted == files::WantedType::regular_file ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode));
  }
}

void relative_path(std::string_view text) {
  const auto parsed = files::parse_relative_path(text);
  records::ManagedFileScope scope{"local", "default", "local", records::ManagedFileLocality::local};
  const std::string audit = files::managed_file_audit_target(scope, "docs", text, 0);
  if (!parsed) {
    FUZZ_CHECK(parsed.error() == ManagedFileError::invalid_path);
    FUZZ_CHECK(audit.find(";path=[denied];") != std::string::npos);
    return;
  }
  check_components(*parsed);
  const std::string joined = files::join_relative_path(*parsed);
  FUZZ_CHECK(core::is_valid_utf8(joined));
  const bool denied = files::is_denied_path(std::span<const std::string>(*parsed));
  if (denied) FUZZ_CHECK(audit.find(";path=[denied];") != std::string::npos);
  bool all_utf8 = true;
  for (const std::string& c : *parsed) all_utf8 = all_utf8 && core::is_valid_utf8(c);
  // The rules on the text's start (trimmed, no "~", no drive letter) see
  // the text before "./" goes, so "./~", "./a:" and "./ x" parse while
  // their joined forms are refused or read as another name.
  const bool start_rules = joined.starts_with('~') || (joined.size() >= 2 && joined[1] == ':') ||
                           core::trim(joined) != joined;
  if (all_utf8 && !start_rules) {
    const auto again = files::parse_relative_path(joined);
    FUZZ_CHECK(again.has_value() && *again == *parsed);
    FUZZ_CHECK(files::is_denied_path(std::string_view(joined)) == denied);
  }
  if (!parsed->empty()) {
    const auto type = files::managed_content_type(parsed->back());
    if (type) FUZZ_CHECK(is_known_type(*type) && core::is_valid_utf8(parsed->back()));
  }
  check_open(*parsed);
}

bool is_at_or_beneath(std::string_view path, std::string_view base) {
  if (path == base) return true;
  if (base == "/") return path.starts_with('/');
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

void registry(std::string_view text) {
  const auto& t = tree();
  t.write_registry(t.expand(text));
  const auto roots = files::load_file_roots(t.places, "default");
  if (!roots) {
    FUZZ_CHECK(roots.error() == ManagedFileError::capability_unavailable);
    return;
  }
  FUZZ_CHECK(roots->size() <= files::kMaxDeclaredRoots + 1);
  const std::string home = std::filesystem::canonical(t.places.home).string();
  const std::string agent_home = std::filesystem::canonical(t.places.agent_home).string();
  std::set<std::string> ids;
  for (std::size_t i = 0; i < roots->size(); ++i) {
    const auto& root = (*roots)[i];
    FUZZ_CHECK(ids.insert(root.id).second);
    if (root.kind == records::ManagedFileRootKind::terminal_cwd) {
      FUZZ_CHECK(i == 0 && root.id == files::kTerminalRootId && root.label == files::kTerminalRootLabel);
    } else {
      FUZZ_CHECK(tovrin::is_fleet_identifier_text(root.id) && files::is_valid_root_label(root.label));
      FUZZ_CHECK(root.label == core::trim(root.label));
    }
    FUZZ_CHECK(root.real_path.starts_with('/'));
    FUZZ_CHECK(!is_at_or_beneath(home, root.real_path));
    FUZZ_CHECK(!is_at_or_beneath(root.real_path, agent_home));
    FUZZ_CHECK(!files::is_denied_path(std::string_view(root.real_path)));
    struct stat pinned{};
    struct stat named{};
    FUZZ_CHECK(::fstat(root.dir_fd(), &pinned) == 0 && S_ISDIR(pinned.st_mode));
    FUZZ_CHECK(::stat(root.real_path.c_str(), &named) == 0);
    FUZZ_CHECK(named.st_dev == pinned.st_dev && named.st_ino == pinned.st_ino);
    const auto found = files::find_file_root(*roots, root.id);
    FUZZ_CHECK(found.has_value() && *found == &root);
  }
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);
  if (text.starts_with('{')) {
    registry(text);
  } else {
    relative_path(text);
  }
  return 0;
}
