// The skills routes through the router and the reply boundary, as the
// Skills page calls them: the listing, a category skill named with an
// encoded slash, and an edit's round trip (read, save back).
#include "skills/skill_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "http/redaction/redaction_boundary.hpp"
#include "http/routing/route_sets.hpp"
#include "redaction/json_redaction.hpp"
#include "skills/service.hpp"
#include "support/async.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::skills {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kToken = "sk-abcdefgh12345678";

struct Routes {
  test::TempDir home;
  test::TestServiceContext context;
  std::shared_ptr<SkillsService> service = std::make_shared<SkillsService>(
      context, nullptr, std::make_shared<const tovrin::Layout>(test::layout_for_home(home.str())), 1.0);
  http::Router main, open, owner;

  Routes() {
    http::RouteSets sets{main, open, owner};
    service->register_routes(sets);
    main.layer(http::redaction_boundary_middleware());
  }
  fs::path skills() const { return home.path() / ".tovrin" / "skills"; }
  http::Reply send(std::string method, std::string target, std::optional<Json> body = std::nullopt) {
    http::Request request(std::move(method), std::move(target));
    if (body) {
      request.headers.set("content-type", "application/json");
      request.body = body->dump();
    }
    return test::run_sync(main.handle(request));
  }
  std::string slurp(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

Json body_of(const http::Reply& reply) { return Json::parse(reply.buffered_body()); }

TEST(SkillRoutes, AnEditRoundTripNeverWritesMaskedText) {
  Routes r;
  const std::string kept = "---\ndescription: demo\n---\nRun /home/alice/projects/plan.txt with {\"b\": 1, \"a\": 2}\n";
  const std::string secret_line = "api_key: " + std::string(kToken) + "\n";
  r.home.write(".tovrin/skills/demo/SKILL.md", kept + secret_line);
  const fs::path file = r.skills() / "demo" / "SKILL.md";

  auto read = r.send("GET", "/api/skills/demo/files/SKILL.md");
  ASSERT_EQ(read.status, 200) << read.buffered_body();
  const Json shown = body_of(read);
  const std::string content = shown["content"];
  EXPECT_TRUE(content.starts_with(kept)) << content;  // the path and the JSON as written
  EXPECT_EQ(content.find(kToken), std::string::npos);
  EXPECT_NE(content.find("[REDACTED]"), std::string::npos);
  const Json boundary_path = redaction::sanitize_json_for_display(Json{{"path", file.string()}})["path"];
  EXPECT_EQ(shown["path"], boundary_path);
  EXPECT_EQ(read.buffered_body().substr(0, 11), R"({"content":)");

  auto saved_back = r.send("PUT", "/api/skills/demo/files/SKILL.md", Json{{"content", content}});
  EXPECT_EQ(saved_back.status, 409);
  EXPECT_EQ(body_of(saved_back)["error"], "Skill file content contains redacted text; edit it on disk");
  EXPECT_EQ(r.slurp(file), kept + secret_line);

  // The operator takes the masked line out, as the page's editor would.
  const std::string edited = content.substr(0, content.find("[REDACTED]"));
  auto saved = r.send("PUT", "/api/skills/demo/files/SKILL.md", Json{{"content", edited}});
  ASSERT_EQ(saved.status, 200) << saved.buffered_body();
  EXPECT_EQ(body_of(saved)["ok"], true);
  EXPECT_EQ(r.slurp(file), kept);

  // Text that holds the mask on disk already can be saved.
  r.home.write(".tovrin/skills/demo/notes.md", "old [REDACTED] note\n");
  auto own = r.send("PUT", "/api/skills/demo/files/notes.md", Json{{"content", "new [REDACTED] note\n"}});
  EXPECT_EQ(own.status, 200) << own.buffered_body();
  EXPECT_EQ(r.slurp(r.skills() / "demo" / "notes.md"), "new [REDACTED] note\n");
}

TEST(SkillRoutes, ListingAndACategorySkillByItsEncodedName) {
  Routes r;
  r.home.write(".tovrin/skills/tools/git/SKILL.md", "---\ndescription: Git\n---\n");
  r.home.write(".tovrin/skills/tools/git/scripts/run.sh", "echo\n");
  r.home.write(".tovrin/skills/hub/SKILL.md", "---\ndescription: named like a route\n---\n");

  auto listed = r.send("GET", "/api/skills");
  ASSERT_EQ(listed.status, 200) << listed.buffered_body();
  const Json skills = body_of(listed);
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0]["name"], "hub");
  EXPECT_EQ(skills[1]["name"], "tools/git");
  EXPECT_EQ(skills[1]["description"], "Git");

  auto files = r.send("GET", "/api/skills/tools%2Fgit/files");
  ASSERT_EQ(files.status, 200) << files.buffered_body();
  std::vector<std::string> paths;
  for (const auto& f : body_of(files)["files"]) paths.push_back(f["relative_path"]);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"SKILL.md", "scripts/run.sh"}));

  auto hub = r.send("GET", "/api/skills/hub/files/SKILL.md");
  EXPECT_EQ(hub.status, 200) << hub.buffered_body();
  auto root = r.send("GET", "/api/skills/tools%2F%2E%2E/files");
  EXPECT_EQ(root.status, 404);
  EXPECT_EQ(body_of(root)["error"], "Skill not found: tools/..");
}

TEST(SkillRoutes, ABodyThatDoesNotReadIsRefusedBeforeAnyFileWork) {
  Routes r;
  r.home.write(".tovrin/skills/demo/SKILL.md", "demo\n");
  const struct {
    std::optional<Json> body;
    std::uint16_t status;
  } cases[] = {{std::nullopt, 415}, {Json{{"text", "x"}}, 422}, {Json{{"content", 7}}, 422}};
  for (const auto& c : cases) {
    EXPECT_EQ(r.send("PUT", "/api/skills/demo/files/SKILL.md", c.body).status, c.status);
  }
  EXPECT_EQ(r.slurp(r.skills() / "demo" / "SKILL.md"), "demo\n");
  // The skills folder missing: every file route names the root.
  fs::remove_all(r.skills());
  auto gone = r.send("GET", "/api/skills/demo/files");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(body_of(gone)["error"], "Failed to access skills root: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ombrel::skills
