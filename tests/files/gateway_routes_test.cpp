#include "files/gateway/gateway_routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime/blocking.hpp"
#include "files_fixture.hpp"
#include "support/async.hpp"

namespace ombrel::files {
namespace {

constexpr std::string_view kToken = "s3cr3t-files-token";
constexpr std::string_view kRootsTarget = "/api/internal/files/roots?gateway_id=local&profile_name=default";

class InternalFilesRouter : public ::testing::Test {
 protected:
  InternalFilesRouter() {
    fixture.single_root(fixture.tree.dir("work/docs"));
    fixture.tree.file("work/docs/a.md", "a");
    auto files = std::make_shared<GatewayFiles>();
    files->places = fixture.places;
    files->tokens.values = {
        {"OMBREL_MANAGED_FILES_TOKEN_V1_G_6C6F63616C_P_64656661756C74", " " + std::string(kToken) + " "},
        {"OMBREL_MANAGED_FILES_TOKEN_V1_G_6C6F63616C_P_776F726B", "work-token"},
        {"OMBREL_MANAGED_FILES_TOKEN_V1_G_6C6F63616C_P_626C616E6B", "   "},
    };
    files->blocking = &core::default_blocking_pool();
    router = build_internal_files_router(std::move(files));
  }

  http::Reply call(std::string_view target, std::optional<std::string> token = std::string(kToken)) {
    http::Request request("GET", std::string(target));
    if (token) request.headers.set(std::string(kFilesTokenHeader), *token);
    return test::run_sync(router.handle(request));
  }

  test_support::FilesFixture fixture;
  http::Router router;
};

void expect_files_headers(const http::Reply& reply, std::string_view what) {
  EXPECT_EQ(reply.headers.get("cache-control"), "no-store") << what;
  EXPECT_EQ(reply.headers.get("x-content-type-options"), "nosniff") << what;
  EXPECT_EQ(reply.headers.get("x-ombrel-files-schema"), "ombrel.files.v1") << what;
  EXPECT_EQ(reply.headers.get("x-ombrel-files-read-only"), "true") << what;
}

TEST_F(InternalFilesRouter, TokenGuardTable) {
  const std::string scope_400 = R"({"error":"valid managed file service scope required"})";
  const std::string auth_401 = R"({"error":"managed file service authentication required"})";
  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> token;
    int status;
    std::string body;
  };
  const std::string roots(kRootsTarget);
  for (const Case& c : std::vector<Case>{
           {"no header", roots, std::nullopt, 401, auth_401},
           {"trailing space", roots, std::string(kToken) + " ", 200, ""},
           {"tab around", roots, "\t" + std::string(kToken), 200, ""},
           {"other length", roots, std::string(kToken) + "x", 401, auth_401},
           {"same length, other text", roots, "s3cr3t-files-tokeN", 401, auth_401},
           {"non-ASCII byte", roots, std::string(kToken) + "\xc3\xa9", 401, auth_401},
           {"spaces only", roots, "   ", 401, auth_401},
           {"another profile's token", roots, "work-token", 401, auth_401},
           {"blank variable", "/api/internal/files/roots?gateway_id=local&profile_name=blank", "", 401, auth_401},
           {"no variable", "/api/internal/files/roots?gateway_id=remote1&profile_name=default", std::string(kToken),
            401, auth_401},
           {"gateway id trimmed", "/api/internal/files/roots?gateway_id=+local+&profile_name=default",
            std::string(kToken), 200, ""},
           {"gateway id twice", roots + "&gateway_id=local", std::string(kToken), 400, scope_400},
           {"no profile", "/api/internal/files/roots?gateway_id=local", std::string(kToken), 400, scope_400},
           {"invalid id", "/api/internal/files/roots?gateway_id=Local&profile_name=default", std::string(kToken),
            400, scope_400},
           {"no query", "/api/internal/files/list", std::string(kToken), 400, scope_400},
       }) {
    const http::Reply reply = call(c.target, c.token);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (!c.body.empty()) EXPECT_EQ(reply.buffered_body(), c.body) << c.name;
    expect_files_headers(reply, c.name);
  }
}

TEST_F(InternalFilesRouter, HandlersAnswerWithTheGatewayScope) {
  const http::Reply roots = call(kRootsTarget);
  EXPECT_EQ(roots.status, 200);
  EXPECT_EQ(roots.buffered_body(),
            R"({"schema_version":"ombrel.files.v1","read_only":true,)"
            R"("scope":{"gateway_id":"local","profile_name":"default","gateway_label":"local","locality":"remote"},)"
            R"("roots":[{"id":"docs","label":"Docs","kind":"project"}],)"
            R"("policy":"Read-only capability roots only; credential-bearing paths and unsupported file types are hidden."})");
  EXPECT_EQ(roots.headers.get("content-type"), "application/json");

  const http::Reply missing_key = call("/api/internal/files/list?gateway_id=local&profile_name=default");
  EXPECT_EQ(missing_key.status, 400);
  EXPECT_TRUE(missing_key.buffered_body().starts_with("Failed to deserialize query string: "))
      << missing_key.buffered_body();
  EXPECT_EQ(missing_key.headers.get("content-type"), "text/plain; charset=utf-8");
  expect_files_headers(missing_key, "missing key");

  const std::string base = "?gateway_id=local&profile_name=default&root_id=docs&relative_path=";
  const http::Reply preview = call("/api/internal/files/preview" + base + "a.md");
  EXPECT_EQ(preview.status, 200);
  EXPECT_NE(preview.buffered_body().find(R"("content":"a")"), std::string_view::npos);
  const http::Reply not_file = call("/api/internal/files/preview" + base);
  EXPECT_EQ(not_file.status, 404);
  EXPECT_EQ(not_file.buffered_body(), R"({"error":"managed file target must be a regular file"})");
  expect_files_headers(not_file, "404");
  const http::Reply download = call("/api/internal/files/download" + base + "a.md");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.buffered_body(), "a");
  expect_files_headers(download, "download");
}

}  // namespace
}  // namespace ombrel::files
