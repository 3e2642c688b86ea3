// The read routes against the agent-platform stand-in: its `tovrin gateway
// list` makes the local gateway, and one platform server in the remote role
// plays the remote gateway gw1 under its path prefix, answering the probe
// and scripted preview and download replies.

#include "files/read_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "audit/context.hpp"
#include "core/text/encoding.hpp"
#include "files_fixture.hpp"
#include "http/client/client.hpp"
#include "../tovrin/platform_env.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"

namespace ombrel::files {
namespace read_test {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kGw1Token = "OMBREL_MANAGED_FILES_TOKEN_V1_G_677731_P_64656661756C74";
const std::string kMismatch = R"({"error":"managed file response scope does not match the request"})";
const std::string kUnreachable = R"({"error":"managed file gateway is unreachable"})";
const std::string kMarkdown = "text/markdown; charset=utf-8";

Json reply_rule(const std::string& id, const std::string& path, Json reply) {
  return {{"id", id}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", std::move(reply)}};
}

Json files_headers() { return {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}; }

// What a gateway says of notes.md under root docs, without the content.
Json file_record(std::uint64_t size) {
  return {{"schema_version", "ombrel.files.v1"},
          {"read_only", true},
          {"scope", {{"gateway_id", "gw1"}, {"profile_name", "default"}, {"gateway_label", "gw1"}, {"locality", "remote"}}},
          {"root", {{"id", "docs"}, {"label", "Docs"}, {"kind", "project"}}},
          {"relative_path", "notes.md"},
          {"name", "notes.md"},
          {"size", size},
          {"content_type", kMarkdown}};
}

Json preview_body(const std::string& content) {
  Json body = file_record(content.size());
  body["content"] = content;
  return body;
}

std::string contract_of(const Json& metadata) { return core::base64url_encode(metadata.dump()); }

// A download reply of `bytes` whose headers say `metadata`.
Json download_reply(const std::string& bytes, const Json& metadata) {
  Json headers = files_headers();
  headers["Content-Type"] = metadata["content_type"];
  headers["Content-Disposition"] = "attachment; filename=\"notes.md\"";
  headers["X-Ombrel-Files-Contract"] = contract_of(metadata);
  return {{"headers", headers}, {"body_b64", core::base64_encode(bytes)}};
}

class ReadRoutes : public ::testing::Test {
 protected:
  ReadRoutes()
      : fake_(Json{{"root", {{"gateway", {{"running", true}, {"pid", 4242}}}}}}),
        env_(fake_.env()),
        server_(fake_.home(), "remote") {
    fixture_.single_root(fixture_.tree.dir("work/docs"));
    fixture_.tree.file("work/docs/notes.md", std::string(1000, 'n'));
    probe_rules_ = Json::array({reply_rule("gw1-status", "/gw1/api/status",
                                           {{"body_json", {{"gateway_running", true}, {"profiles", {"default"}}}}}),
                                reply_rule("gw1-profiles", "/gw1/api/profiles",
                                           {{"body_json", {{"profiles", Json::array({{{"name", "default"}}})}}}})});
    script({});
    std::ofstream(fake_.home().registry)
        << Json{{"primary", "gw1"}, {"connections", {{{"id", "gw1"}, {"kind", "remote"}, {"url", server_.url() + "/gw1/"}}}}}
               .dump();
    files_ = std::make_shared<BrowseFiles>();
    files_->places = fixture_.places;
    files_->client.fleet.sources = {test::shared_layout_from_environment(), fake_.home().registry.string()};
    files_->client.fleet.inventory = std::make_shared<tovrin::LastKnownInventory>();
    files_->client.fleet.fanout.request_timeout = 5000ms;
    files_->client.tokens.values = {{kGw1Token, "gw1-token"}};
    files_->client.clock = &context_.clock();
    files_->client.blocking = &core::default_blocking_pool();
    files_->client.diag = &context_.context().diag;
  }

  // The probe's answers and `more`, the stand-in settled on them before the
  // probes arrive together.
  void script(const std::vector<Json>& more) {
    Json rules = probe_rules_;
    for (const auto& rule : more) rules.push_back(rule);
    ft::set_rules(fake_.home(), rules);
    http::ClientRequest warm;
    warm.url = server_.url() + "/settle";
    (void)http::fetch_blocking(warm, {});
  }

  http::Reply get(const std::string& target, audit::SecurityAuditContext* audit = nullptr) {
    http::Request request("GET", target);
    if (audit != nullptr) request.insert_extension(*audit);
    if (target.starts_with("/api/files/preview")) return test::run_sync(preview_file(*files_, request));
    return test::run_sync(download_file(*files_, request));
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer server_;
  test_support::FilesFixture fixture_;
  test::TestServiceContext context_;
  Json probe_rules_;
  std::shared_ptr<BrowseFiles> files_;
};

TEST(ExpectedFile, FromTheRequestAlone) {
  struct Case {
    std::string path;
    std::optional<ManagedFileError> error;
    std::string display;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {"", ManagedFileError::invalid_path, "", ""},
           {"../x.md", ManagedFileError::invalid_path, "", ""},
           {".ssh/x", ManagedFileError::denied_path, "", ""},
           {"photo.png", ManagedFileError::type_not_allowed, "", ""},
           {"a/./b.md", std::nullopt, "a/b.md", "b.md"},
       }) {
    const auto expected = check_expected_file(c.path);
    if (c.error) {
      ASSERT_FALSE(expected) << c.path;
      EXPECT_EQ(expected.error(), *c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(expected) << c.path;
    EXPECT_EQ(expected->display_path, c.display);
    EXPECT_EQ(expected->name, c.name);
    EXPECT_EQ(expected->content_type, kMarkdown);
  }
}

TEST_F(ReadRoutes, RemotePreviewChecks) {
  const std::string content(11, 'x');
  struct Case {
    std::string name;
    Json reply;
    int status;
  };
  const auto body_with = [&](const std::function<void(Json&)>& change) {
    Json body = preview_body(content);
    change(body);
    return Json{{"headers", files_headers()}, {"body_json", body}};
  };
  const std::string big(196'609, 'b');
  const std::string repeated = preview_body(content).dump().insert(1, R"("name":"notes.md",)");
  for (const Case& c : std::vector<Case>{
           {"valid", body_with([](Json&) {}), 200},
           {"size 10 for 11 bytes", body_with([](Json& b) { b["size"] = 10; }), 502},
           {"size 196,609 matching", body_with([&](Json& b) { b = preview_body(big); }), 502},
           {"Notes.md", body_with([](Json& b) { b["name"] = "Notes.md"; }), 502},
           {"another type", body_with([](Json& b) { b["content_type"] = "text/plain; charset=utf-8"; }), 502},
           {"a NUL", body_with([&](Json& b) { b["content"] = std::string("1234\0" "67890a", 11); }), 502},
           {"extra member in root", body_with([](Json& b) { b["root"]["path"] = "/srv"; }), 502},
           {"repeated member", {{"headers", files_headers()}, {"body", repeated}}, 502},
           {"another profile", body_with([](Json& b) { b["scope"]["profile_name"] = "other"; }), 502},
           {"another root", body_with([](Json& b) { b["root"]["id"] = "docs2"; }), 502},
           {"gateway 404", {{"status", 404}, {"body", "{}"}}, 404},
           {"gateway 415", {{"status", 415}, {"body", "{}"}}, 415},
       }) {
    script({reply_rule(c.name, "/gw1/api/internal/files/preview", c.reply)});
    const auto reply = get("/api/files/preview?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=notes.md");
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.buffered_body();
    if (c.status == 502) EXPECT_EQ(reply.buffered_body(), kMismatch) << c.name;
    if (c.status != 200) {
      EXPECT_FALSE(reply.headers.get("x-ombrel-files-schema")) << c.name;
      continue;
    }
    const auto json = Json::parse(std::string(reply.buffered_body()));
    EXPECT_EQ(json["content"], content);
    EXPECT_EQ(json["scope"]["gateway_label"], "gw1");
    EXPECT_EQ(reply.headers.get("x-ombrel-files-read-only"), "true");
  }

  // A gateway's 200 for the root itself or a denied path is still refused
  // on the request's own grounds.
  script({reply_rule("any", "/gw1/api/internal/files/preview", body_with([](Json&) {}))});
  const auto root = get("/api/files/preview?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=");
  EXPECT_EQ(root.status, 400);
  EXPECT_EQ(root.buffered_body(), R"({"error":"managed file path is invalid"})");
  const auto denied = get("/api/files/preview?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=.ssh/notes.md");
  EXPECT_EQ(denied.status, 403);
}

TEST_F(ReadRoutes, RemoteDownloadChecks) {
  const std::string bytes = "# notes\n";
  // A label that makes the encoding hold a "-" or "_", so that the standard
  // alphabet differs from it.
  Json metadata = file_record(bytes.size());
  while (contract_of(metadata).find_first_of("-_") == std::string::npos) {
    metadata["root"]["label"] = metadata["root"]["label"].get<std::string>() + "~";
  }
  const std::string target = "/api/files/download?gateway_id=gw1&profile_name=default&root_id=docs&relative_path=notes.md";
  const auto with_header = [&](const std::string& name, const std::string& value) {
    Json reply = download_reply(bytes, metadata);
    reply["headers"][name] = value;
    return reply;
  };
  const auto sized = [&](std::size_t size) {
    Json changed = metadata;
    changed["size"] = size;
    return changed;
  };
  const std::string contract = contract_of(metadata);
  std::string standard = contract;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  Json text_plain = metadata;
  text_plain["content_type"] = "text/plain";
  const std::string lone_ff = "# note\xff";
  struct Case {
    std::string name;
    Json reply;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"inline", with_header("Content-Disposition", "inline; filename=\"notes.md\""), 502},
           {"Attachment", with_header("Content-Disposition", "Attachment; filename=\"notes.md\""), 502},
           {"padded contract", with_header("X-Ombrel-Files-Contract", contract + "=="), 502},
           {"standard alphabet contract", with_header("X-Ombrel-Files-Contract", standard), 502},
           {"size unequal to the body", download_reply(bytes + "x", metadata), 502},
           {"a NUL byte", download_reply(std::string("# notes\0", 8), metadata), 502},
           {"a lone 0xFF", download_reply(lone_ff, sized(lone_ff.size())), 502},
           {"text/plain header", with_header("Content-Type", "text/plain"), 502},
           {"text/plain metadata", download_reply(bytes, text_plain), 502},
           {"8,388,609 announced",
            [&] {
              Json r = download_reply(bytes, sized(8'388'609));
              r["content_length"] = 8'388'609;
              return r;
            }(),
            413},
           {"gateway 404", {{"status", 404}, {"body", "{}"}}, 503},
           {"gateway 415", {{"status", 415}, {"body", "{}"}}, 503},
       }) {
    script({reply_rule(c.name, "/gw1/api/internal/files/download", c.reply)});
    const auto reply = get(target);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.buffered_body();
    if (c.status == 502) EXPECT_EQ(reply.buffered_body(), kMismatch) << c.name;
    if (c.status == 503) EXPECT_EQ(reply.buffered_body(), kUnreachable) << c.name;
    EXPECT_FALSE(reply.headers.get("x-ombrel-files-contract")) << c.name;
  }

  // The accepted download goes out under this side's scope and label.
  Json labelled = metadata;
  labelled["scope"]["gateway_label"] = "The gateway's own name";
  script({reply_rule("valid", "/gw1/api/internal/files/download", download_reply(bytes, labelled))});
  audit::SecurityAuditContext audit;
  const auto reply = get(target, &audit);
  ASSERT_EQ(reply.status, 200) << reply.buffered_body();
  EXPECT_EQ(reply.buffered_body(), bytes);
  EXPECT_EQ(reply.headers.get("content-type"), kMarkdown);
  EXPECT_EQ(reply.headers.get("content-disposition"), "attachment; filename=\"notes.md\"");
  const auto sent = records::decode_files_contract_header(*reply.headers.get("x-ombrel-files-contract"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->scope.gateway_label, "gw1");
  EXPECT_EQ(audit.audit_override()->target, "managed-file:g=gw1;p=default;root=docs;path=notes.md;bytes=8");
}

TEST_F(ReadRoutes, LocalGatewayAndTheAuditTarget) {
  audit::SecurityAuditContext audit;
  const auto preview =
      get("/api/files/preview?gateway_id=local&profile_name=default&root_id=docs&relative_path=notes.md", &audit);
  ASSERT_EQ(preview.status, 200) << preview.buffered_body();
  EXPECT_EQ(Json::parse(std::string(preview.buffered_body()))["size"], 1000);
  EXPECT_EQ(audit.audit_override()->target, "managed-file:g=local;p=default;root=docs;path=notes.md;bytes=1000");

  const auto missing =
      get("/api/files/preview?gateway_id=local&profile_name=default&root_id=docs&relative_path=gone.md", &audit);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(audit.audit_override()->target, "managed-file:g=local;p=default;root=docs;path=gone.md;bytes=0");

  const auto download =
      get("/api/files/download?gateway_id=local&profile_name=default&root_id=docs&relative_path=notes.md", &audit);
  ASSERT_EQ(download.status, 200) << download.buffered_body();
  EXPECT_EQ(download.buffered_body(), std::string(1000, 'n'));
  const auto sent = records::decode_files_contract_header(*download.headers.get("x-ombrel-files-contract"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->scope.locality, records::ManagedFileLocality::local);
  EXPECT_EQ(audit.audit_override()->target, "managed-file:g=local;p=default;root=docs;path=notes.md;bytes=1000");
}

}  // namespace
}  // namespace read_test
}  // namespace ombrel::files
