// One skill's files over real trees: resolving the skill, reading, writing
// and listing, with the links, folders and failures that must not let a
// request reach outside the skill.
#include "skills/files/skill_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "skills/files/skill_tree.hpp"
#include "support/faulty_file_system.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_file_system.hpp"
#include "support/temp_dir.hpp"
#include "skills/route_errors.hpp"

namespace ombrel::skills {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// d/skills holds a SKILL.md of its own, the skill tools/git, the skill web
// (with links in and out, a FIFO, bytes that are not UTF-8), a folder
// without SKILL.md and a skill with a file over the read limit; d/outdir and
// d/outside.txt lie outside.
struct Tree {
  test::TempDir d;
  std::string skills = (d.path() / "skills").string();
  Tree() {
    d.write("skills/SKILL.md", "root\n");
    d.write("skills/tools/git/SKILL.md", "git\n");
    d.write("skills/tools/git/notes.txt", "notes\n");
    d.write("skills/web/SKILL.md", "web\n");
    d.write("skills/web/readme.md", "readme\n");
    d.write("skills/web/bad.bin", std::string("caf\xe9", 4));
    d.mkdir("skills/web/sub");
    d.mkdir("skills/nomd");
    d.write("skills/big/SKILL.md", "big\n");
    d.write("skills/big/large.txt", std::string(kMaxSkillFileReadBytes + 1, 'x'));
    d.write("skills/big/limit.txt", std::string(kMaxSkillFileReadBytes, 'x'));
    d.write("outside.txt", "outside\n");
    d.mkdir("outdir");
    fs::create_symlink(d.path() / "outside.txt", d.path() / "skills/web/link_out");
    fs::create_symlink("readme.md", d.path() / "skills/web/link_in");
    fs::create_symlink("sub", d.path() / "skills/web/mid_in");
    fs::create_symlink(d.path() / "outdir", d.path() / "skills/web/mid_out");
    EXPECT_EQ(::mkfifo((d.path() / "skills/web/pipe").c_str(), 0600), 0);
  }
  std::string at(const std::string& relative) const { return (d.path() / relative).string(); }
};

std::string outcome(const core::Result<SkillFileText>& r) {
  return r ? "200 " + r->content : std::to_string(kSkillsErrors.status(r.error().code)) + " " + r.error().message;
}
std::string outcome(const core::Result<std::string>& r) {
  return r ? "200" : std::to_string(kSkillsErrors.status(r.error().code)) + " " + r.error().message;
}

TEST(SkillFiles, ReadResolvesTheSkillThenTheFileInsideIt) {
  Tree t;
  // A decoded %00: the system calls would see only "web".
  const std::string kNulName("web\0/../..", 10);
  const struct {
    std::string skill, path, want;
  } cases[] = {
      {"web", "readme.md", "200 readme\n"},
      {"tools/git", "notes.txt", "200 notes\n"},  // the route's tools%2Fgit
      {t.at("skills/web"), "readme.md", "200 readme\n"},
      // A link anywhere on the path is refused, inside the skill too; ".."
      // is taken by name, never through a link.
      {"web", "link_in", "403 Access denied"},
      {"web", "mid_in/readme.md", "403 Access denied"},
      {"web", "mid_in/../readme.md", "200 readme\n"},
      {"web", "sub/../readme.md", "200 readme\n"},
      {"web", "../web/readme.md", "200 readme\n"},
      {"web", t.at("skills/web/readme.md"), "200 readme\n"},
      {"web", "readme.md/", "404 File not found"},
      {"web", "", "404 File not found"},
      {".", "SKILL.md", "404 Skill not found: ."},
      {"tools/..", "SKILL.md", "404 Skill not found: tools/.."},
      {t.skills, "SKILL.md", "404 Skill not found: " + t.skills},
      {"", "SKILL.md", "404 Skill not found: "},
      {"..", "outside.txt", "403 Access denied"},
      {t.at("outdir"), "x", "403 Access denied"},
      {"../missing", "x", "404 Skill not found: ../missing"},
      {"nomd", "x", "404 Skill not found: nomd"},
      {"web/link_out", "x", "403 Access denied"},
      {"web", "link_out", "403 Access denied"},
      {"web", "../../outside.txt", "403 Access denied"},
      {"web", t.at("outside.txt"), "403 Access denied"},
      {"web", "../missing.txt", "404 File not found"},
      {"web", "missing", "404 File not found"},
      {"web", "sub", "404 File not found"},
      {"web", "bad.bin", "404 File not found"},
      {"web", "pipe", "404 File not found"},  // never opened for reading
      {"big", "large.txt", "413 Skill file is too large"},
      {kNulName, "outside.txt", "404 Skill not found: " + kNulName},
      {"web", std::string("readme.md\0/../../../outside.txt", 31), "404 File not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(read_skill_file(t.skills, c.skill, c.path, core::file_system())), c.want)
        << c.skill << " " << c.path;
  auto limit = read_skill_file(t.skills, "big", "limit.txt", core::file_system());
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->content.size(), kMaxSkillFileReadBytes);
  EXPECT_EQ(limit->path, t.at("skills/big/limit.txt"));

  auto missing_root = read_skill_file(t.at("nothing"), "web", "readme.md", core::file_system());
  ASSERT_FALSE(missing_root.has_value());
  EXPECT_EQ(kSkillsErrors.status(missing_root.error().code), 500);
  EXPECT_EQ(missing_root.error().message, "Failed to access skills root: No such file or directory (os error 2)");
}

TEST(SkillFiles, WriteStaysInsideTheSkillAndLeavesLinkTargetsAlone) {
  Tree t;
  const struct {
    std::string skill, path, content, want;
    std::string check;  // a path below d read afterwards; "-" for none
    std::optional<std::string> bytes;
  } cases[] = {
      {"web", "notes/new/todo.md", "todo", "200", "skills/web/notes/new/todo.md", "todo"},
      {"web", "empty.txt", "", "200", "skills/web/empty.txt", ""},
      {"tools/git", "SKILL.md", "new git", "200", "skills/tools/git/SKILL.md", "new git"},
      {"web", "mid_in/new.txt", "in", "403 Access denied", "skills/web/sub/new.txt", std::nullopt},
      {"web", "mid_in/deeper/new.txt", "in", "403 Access denied", "skills/web/sub/deeper", std::nullopt},
      {"web", "./sub/./dot.txt", "dot", "200", "skills/web/sub/dot.txt", "dot"},
      {"web", "link_out", "x", "403 Access denied", "outside.txt", "outside\n"},
      {"web", "link_in", "x", "403 Access denied", "skills/web/readme.md", "readme\n"},
      {"web", "mid_out/new.txt", "x", "403 Access denied", "outdir/new.txt", std::nullopt},
      {"web", "../../escape.txt", "x", "403 Access denied", "escape.txt", std::nullopt},
      {"web", "../../a/b/c.txt", "x", "403 Access denied", "a", std::nullopt},
      {"web", "new/../../../c.txt", "x", "403 Access denied", "c.txt", std::nullopt},
      {"web", "../tools/git/notes.txt", "x", "403 Access denied", "skills/tools/git/notes.txt", "notes\n"},
      {"web", t.at("outside.txt"), "x", "403 Access denied", "outside.txt", "outside\n"},
      {"web", "sub", "x", "500 Failed to write skill file: Is a directory (os error 21)", "-", std::nullopt},
      {"web", "readme.md/x", "x", "500 Failed to create directory: Not a directory (os error 20)",
       "skills/web/readme.md", "readme\n"},
      {".", "x.txt", "x", "404 Skill not found: .", "skills/x.txt", std::nullopt},
      {"tools/..", "x.txt", "x", "404 Skill not found: tools/..", "skills/x.txt", std::nullopt},
      {"web", std::string("readme.md\0/../../../x.txt", 25), "x", "403 Access denied", "skills/web/readme.md",
       "readme\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(write_skill_file(t.skills, c.skill, c.path, c.content, core::file_system())), c.want)
        << c.skill << " " << c.path;
    if (c.check != "-") EXPECT_EQ(slurp(t.d.path() / c.check), c.bytes) << c.path;
  }
  EXPECT_EQ(fs::read_symlink(t.d.path() / "skills/web/link_out"), t.d.path() / "outside.txt");
  auto joined = write_skill_file(t.skills, "web", "a/../b.txt", "b", core::file_system());
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, t.at("skills/web/a/../b.txt"));  // as joined, not resolved
}

TEST(SkillFiles, AWriteReplacesTheFileWholeKeepingItsMode) {
  Tree t;
  const fs::path readme = t.d.path() / "skills/web/readme.md";
  ASSERT_EQ(::chmod(readme.c_str(), 0600), 0);
  {
    test::FaultyFileSystem faulty;
    faulty.add({test::FsOp::rename, 1, EIO});
    test::ScopedFileSystem installed(faulty);
    EXPECT_EQ(outcome(write_skill_file(t.skills, "web", "readme.md", "half", core::file_system())),
              "500 Failed to write skill file: Input/output error (os error 5)");
    EXPECT_TRUE(faulty.all_fired());
  }
  EXPECT_EQ(slurp(readme), "readme\n");
  EXPECT_EQ(mode_of(readme), 0600u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(readme.parent_path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const auto& n) { return n.find(".tmp-") != std::string::npos; }), 0);

  ASSERT_TRUE(write_skill_file(t.skills, "web", "readme.md", "whole", core::file_system()).has_value());
  EXPECT_EQ(slurp(readme), "whole");
  EXPECT_EQ(mode_of(readme), 0600u);
  ASSERT_TRUE(write_skill_file(t.skills, "web", "fresh.md", "new", core::file_system()).has_value());
  EXPECT_EQ(mode_of(t.d.path() / "skills/web/fresh.md"), kNewSkillFileMode);
}

TEST(SkillFiles, MaskedTextIsRefusedUnlessTheFileHoldsIt) {
  Tree t;
  t.d.write("skills/web/own.md", "the text [REDACTED] is part of this file\n");
  const std::string masked = "key: [REDACTED]\n";
  EXPECT_EQ(outcome(write_skill_file(t.skills, "web", "readme.md", masked, core::file_system())),
            "409 Skill file content contains redacted text; edit it on disk");
  EXPECT_EQ(
      outcome(write_skill_file(t.skills, "web", "brand-new.md", "[REDACTION LIMIT EXCEEDED]", core::file_system())),
      "409 Skill file content contains redacted text; edit it on disk");
  EXPECT_EQ(slurp(t.d.path() / "skills/web/readme.md"), "readme\n");
  EXPECT_FALSE(fs::exists(t.d.path() / "skills/web/brand-new.md"));
  EXPECT_EQ(
      outcome(write_skill_file(t.skills, "web", "own.md", "the text [REDACTED] stays, edited\n", core::file_system())),
      "200");
  // One more mask than the file holds is a masked value sent back.
  EXPECT_EQ(
      outcome(write_skill_file(t.skills, "web", "own.md", "[REDACTED] [REDACTED]\n", core::file_system())).substr(0, 3),
      "409");
}

// A mask may be saved only where the file holds it as text: counted alone,
// a file's own "[REDACTED]" line taken out would let the mask of its token
// be written over the token.
TEST(SkillFiles, AMaskSavedMustBeTheFilesOwnAtTheSamePlace) {
  const std::string token = "sk-abcdefgh12345678";
  const std::string literal_then_token = "[REDACTED]\nrun with " + token + "\n";
  const struct {
    std::string on_disk, content;
    bool refused;
  } cases[] = {
      {literal_then_token, "run with [REDACTED]\n", true},             // the own line taken out
      {literal_then_token, "[REDACTED]\nno token\n", false},            // the token's line rewritten
      // Either line taken out leaves this text: the mask may be the token's.
      {literal_then_token, "[REDACTED]\n", true},
      {literal_then_token, "[REDACTED]\nrun with [REDACTED]\nmore\n", true},
      {literal_then_token, "[REDACTED]\nrun with " + token + "\n", false},  // the token typed back
      {"a [REDACTED] b\n", "x a [REDACTED] b\n", false},              // placed from the end
      {"a [REDACTED] b\n", "a [REDACTED] b, more\n", false},          // placed from the start
      {"a [REDACTED] b\n", "x a [REDACTED] b y\n", true},             // edited on both sides: not placed
      {"[REDACTED] " + token, "[REDACTED]", true},                     // the own one from the start, the token's from the end
      {"[REDACTED] " + token, "[REDACTED] " + token + " kept", false},
      {"", "[REDACTED]", true},
      {"no masks\n", "no masks, [REDACTED]\n", true},
      {"anything " + token, "nothing masked", false},
      {"[REDACTION LIMIT EXCEEDED] note\n", "[REDACTION LIMIT EXCEEDED] note, edited\n", false},
      // Stand-ins the file holds itself are not taken for its masks.
      {"[redacted] [REDACTED]\n", "[redacted] [REDACTED]\nnew\n", false},
      {"[redacted] \xEF\xA3\xBE [REDACTED]\n", "[redacted] \xEF\xA3\xBE [REDACTED]\nnew\n", true},
      // A file over the redaction limit shows only the limit text.
      {std::string(kMaxSkillFileReadBytes + 1, 'x'), "[REDACTION LIMIT EXCEEDED]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holds_masked_text(c.content, c.on_disk), c.refused) << c.on_disk.substr(0, 40) << " -> " << c.content;
  }

  Tree t;
  t.d.write("skills/web/own.md", literal_then_token);
  EXPECT_EQ(outcome(write_skill_file(t.skills, "web", "own.md", "run with [REDACTED]\n", core::file_system())),
            "409 Skill file content contains redacted text; edit it on disk");
  EXPECT_EQ(slurp(t.d.path() / "skills/web/own.md"), literal_then_token);
}

TEST(SkillFiles, AWriteNoReadCouldShowIsRefusedBeforeAnythingIsMade) {
  Tree t;
  const std::string most(kMaxSkillFileReadBytes, 'y');
  EXPECT_EQ(outcome(write_skill_file(t.skills, "web", "new/over.txt", most + "y", core::file_system())),
            "413 Skill file is too large");
  EXPECT_FALSE(fs::exists(t.d.path() / "skills/web/new"));
  EXPECT_EQ(outcome(write_skill_file(t.skills, "web", "readme.md", most + "y", core::file_system())),
            "413 Skill file is too large");
  EXPECT_EQ(slurp(t.d.path() / "skills/web/readme.md"), "readme\n");
  ASSERT_EQ(outcome(write_skill_file(t.skills, "web", "new/most.txt", most, core::file_system())), "200");
  EXPECT_EQ(read_skill_file(t.skills, "web", "new/most.txt", core::file_system())->content.size(),
            kMaxSkillFileReadBytes);
}

TEST(SkillFiles, TheStartSweepTakesOnlyTheWritersTemporariesNeverThroughALink) {
  test::TempDir d;
  const std::vector<std::string> ours = {"web/.readme.md.tmp-0123456789abcdef", "web/a/b/.x.tmp-fedcba9876543210"};
  for (const auto& name : ours) d.write("skills/" + name, "half");
  const std::vector<std::string> kept = {"web/.readme.md.tmp-backup", "web/.readme.md.tmp-0123456789ABCDEF",
                                         "web/readme.md.tmp-0123456789abcdef", "out/.x.tmp-0123456789abcdef"};
  for (const auto& name : kept) d.write(name.starts_with("out/") ? name : "skills/" + name, "keep");
  fs::create_directory_symlink(d.path() / "out", d.path() / "skills/web/to_out");
  fs::create_symlink("readme.md", d.path() / "skills/web/.y.tmp-0123456789abcdef");
  d.mkdir("skills/web/.z.tmp-0123456789abcdef");

  EXPECT_EQ(sweep_skill_write_temporaries((d.path() / "skills").string(), core::file_system()), ours.size());
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(d.path() / "skills" / name)) << name;
  for (const auto& name : kept) {
    EXPECT_TRUE(fs::exists(d.path() / (name.starts_with("out/") ? name : "skills/" + name))) << name;
  }
  EXPECT_TRUE(fs::is_symlink(d.path() / "skills/web/.y.tmp-0123456789abcdef"));
  EXPECT_TRUE(fs::is_directory(d.path() / "skills/web/.z.tmp-0123456789abcdef"));
  EXPECT_EQ(sweep_skill_write_temporaries((d.path() / "missing").string(), core::file_system()), 0u);
}

std::map<std::string, SkillFileEntry> by_path(const std::vector<SkillFileEntry>& files) {
  std::map<std::string, SkillFileEntry> out;
  for (const auto& f : files) out[f.relative_path] = f;
  return out;
}

TEST(SkillFiles, ListingShowsLinksAsEntriesAndNeverWalksThroughThem) {
  test::TempDir dir;
  const auto home = test::fake_tovrin::build_home(dir.path(), {{"skills", "preset"}}, "minimal");
  const std::string skills = (home.tovrin_home / "skills").string();

  auto loops = list_skill_files(skills, "loops", core::file_system());
  ASSERT_TRUE(loops.has_value()) << loops.error().message;
  std::vector<std::string> names;
  for (const auto& f : loops->files) names.push_back(f.relative_path);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"SKILL.md", "a/file.txt", "a/to_b", "b/file.txt", "b/to_a", "up"}));
  auto loop_files = by_path(loops->files);
  EXPECT_EQ(loop_files["up"].size, 2u);  // the link's own "..", not the folder
  EXPECT_EQ(loop_files["a/to_b"].name, "to_b");
  EXPECT_EQ(loops->dir, skills + "/loops");

  auto times = list_skill_files(skills, "times", core::file_system());
  ASSERT_TRUE(times.has_value()) << times.error().message;
  auto stamped = by_path(times->files);
  EXPECT_EQ(stamped["SKILL.md"].mtime, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(stamped["milli.txt"].mtime, "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(stamped["micro.txt"].mtime, "2023-11-14T22:13:20.123456+00:00");
  EXPECT_EQ(stamped["nano.txt"].mtime, "2023-11-14T22:13:20.123456789+00:00");

  auto alpha = list_skill_files(skills, "alpha", core::file_system());
  ASSERT_TRUE(alpha.has_value()) << alpha.error().message;
  auto entries = by_path(alpha->files);
  EXPECT_EQ(entries.size(), 5u);  // SKILL.md, nested/SKILL.md, scripts/run.sh, outside.txt, pipe; no folder
  EXPECT_EQ(entries["outside.txt"].size, std::string("../../../outside-secret.txt").size());
  EXPECT_TRUE(entries.contains("pipe"));
  EXPECT_TRUE(entries.contains("scripts/run.sh"));
}

TEST(SkillFiles, ListingStopsPastTheEntryLimit) {
  test::TempDir dir;
  const std::string skills = (dir.path() / "skills").string();
  dir.write("skills/many/SKILL.md", "");
  for (std::size_t i = 1; i < kMaxSkillFileEntries; ++i) dir.write("skills/many/f" + std::to_string(i), "");
  auto full = list_skill_files(skills, "many", core::file_system());
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->files.size(), kMaxSkillFileEntries);
  dir.write("skills/many/one-more", "");
  auto over = list_skill_files(skills, "many", core::file_system());
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(kSkillsErrors.status(over.error().code), 500);
  EXPECT_EQ(over.error().message, "Failed to read skill files: too many entries");
}

}  // namespace
}  // namespace ombrel::skills
