// The operator's side of the managed files without a network: resolution in
// a fleet snapshot, the request a remote call sends, the reply's transport
// checks, the audit target and the strict checks of a remote reply.

#include "files/browse_routes.hpp"
#include "files/gateway/client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/context.hpp"
#include "files/route_errors.hpp"

namespace ombrel::files {
namespace {

using OJson = nlohmann::ordered_json;
using records::ManagedFileLocality;
using records::ManagedFileScope;

tovrin::FleetSnapshot fleet() {
  tovrin::FleetSnapshot snapshot;
  auto row = [](std::string id, records::GatewayKind kind, bool reachable, std::vector<std::string> profiles) {
    tovrin::FleetGatewayRow r;
    r.gateway_id = std::move(id);
    r.label = "Label of " + r.gateway_id;
    r.kind = kind;
    r.reachable = reachable;
    for (auto& p : profiles) {
      tovrin::FleetProfileRow profile;
      profile.profile_name = std::move(p);
      r.profiles.push_back(std::move(profile));
    }
    return r;
  };
  snapshot.gateways = {
      row("local", records::GatewayKind::local, true, {"default", "work"}),
      row("down", records::GatewayKind::local, false, {"default"}),
      row("sky", records::GatewayKind::cloud, true, {"default"}),
      row("gw1", records::GatewayKind::remote, true, {"default"}),
      row("gw1", records::GatewayKind::remote, true, {"other"}),
  };
  return snapshot;
}

TEST(FilesClient, ResolutionTable) {
  struct Case {
    std::string gateway;
    std::string profile;
    std::optional<ManagedFileError> error;
    ManagedFileLocality locality = ManagedFileLocality::local;
  };
  const auto snapshot = fleet();
  for (const Case& c : std::vector<Case>{
           {"local", "default", std::nullopt, ManagedFileLocality::local},
           {" local ", "default", ManagedFileError::unknown_gateway},
           {"local", " default", ManagedFileError::unknown_profile},
           {"nowhere", "default", ManagedFileError::unknown_gateway},
           {"down", "default", ManagedFileError::gateway_unreachable},
           {"local", "ghost", ManagedFileError::unknown_profile},
           {"sky", "default", std::nullopt, ManagedFileLocality::remote},
           // The first row of the id decides.
           {"gw1", "other", ManagedFileError::unknown_profile},
       }) {
    auto scope = scope_in_fleet(snapshot, c.gateway, c.profile);
    if (c.error) {
      ASSERT_FALSE(scope) << c.gateway << "/" << c.profile;
      EXPECT_EQ(scope.error(), *c.error) << c.gateway << "/" << c.profile;
      continue;
    }
    ASSERT_TRUE(scope) << c.gateway;
    EXPECT_EQ(scope->gateway_id, c.gateway);
    EXPECT_EQ(scope->gateway_label, "Label of " + c.gateway);
    EXPECT_EQ(scope->locality, c.locality);
  }
  // The identifiers are judged trimmed, the gateway id first.
  EXPECT_TRUE(check_target_identifiers(" local ", " default "));
  auto both = check_target_identifiers("Local", "Bad");
  ASSERT_FALSE(both);
  EXPECT_EQ(kFilesErrors.status(both.error().code), 400);
  EXPECT_EQ(both.error().message, "invalid fleet gateway id");
  EXPECT_EQ(check_target_identifiers("local", "Bad").error().message, "invalid fleet profile name");
}

TEST(FilesClient, ForwardedRequest) {
  const ManagedFileScope scope{"gw1", "default", "GW", ManagedFileLocality::remote};
  const auto roots = forward_files_request("https://gw.example/base//", kInternalRootsPath, "tok", scope, {});
  EXPECT_EQ(roots.method, "GET");
  EXPECT_EQ(roots.url, "https://gw.example/base/api/internal/files/roots?gateway_id=gw1&profile_name=default");
  ASSERT_EQ(roots.headers.size(), 1u);
  EXPECT_EQ(roots.headers[0], (std::pair<std::string, std::string>{"x-ombrel-files-token", "tok"}));
  EXPECT_EQ(forward_files_request("https://gw.example/base", kInternalRootsPath, "tok", scope, {}).url, roots.url);

  const auto list = forward_files_request("https://gw.example", kInternalListPath, std::nullopt, scope,
                                          {std::string("docs"), std::string("a b/c")});
  EXPECT_EQ(list.url,
            "https://gw.example/api/internal/files/list?gateway_id=gw1&profile_name=default&root_id=docs"
            "&relative_path=a+b%2Fc");
  EXPECT_TRUE(list.headers.empty());
  EXPECT_TRUE(forward_files_request("/", kInternalListPath, std::nullopt, scope, {std::string("r"), std::string()})
                  .url.starts_with("/api/internal/files/list?"));
  EXPECT_TRUE(forward_files_request("/", kInternalListPath, std::nullopt, scope, {std::string("r"), std::string()})
                  .url.ends_with("&root_id=r&relative_path="));
}

TEST(FilesClient, StatusAndHeaderChecks) {
  for (const auto& [status, error] : std::vector<std::pair<long, ManagedFileError>>{
           {400, ManagedFileError::invalid_path},
           {401, ManagedFileError::gateway_unreachable},
           {403, ManagedFileError::capability_unavailable},
           {404, ManagedFileError::path_unavailable},
           {302, ManagedFileError::gateway_unreachable},
           {413, ManagedFileError::too_large},
           {415, ManagedFileError::type_not_allowed},
           {500, ManagedFileError::gateway_unreachable},
       }) {
    EXPECT_EQ(files_status_error(status), error) << status;
  }
  struct Case {
    std::string cache;
    std::string sniff;
    std::optional<std::string> type;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{
           {"no-store", "nosniff", "application/json", true},
           {"private, no-store", "nosniff", "application/json; charset=utf-8", true},
           {"No-Store", "nosniff", "application/json", false},
           {"no-store=1", "nosniff", "application/json", false},
           {"no-cache", "nosniff", "application/json", false},
           {"no-store\x01", "nosniff", "application/json", false},
           {"no-store", "nosniff ", "application/json", false},
           {"no-store", "NOSNIFF", "application/json", false},
           {"no-store", "nosniff", "application/JSON", false},
           {"no-store", "nosniff", "text/plain", false},
           {"no-store", "nosniff", std::nullopt, false},
       }) {
    http::Headers headers;
    headers.add("Cache-Control", c.cache);
    headers.add("X-Content-Type-Options", c.sniff);
    if (c.type) headers.add("Content-Type", *c.type);
    EXPECT_EQ(check_files_reply_headers(headers, true).has_value(), c.passes) << c.cache << " | " << c.sniff;
  }
  http::Headers no_type;
  no_type.add("cache-control", "no-store");
  no_type.add("x-content-type-options", "nosniff");
  EXPECT_TRUE(check_files_reply_headers(no_type, false));

  http::ClientResponse reply;
  reply.body = std::string(kJsonReplyLimit, 'x');
  EXPECT_TRUE(read_bounded_files_body(reply, kJsonReplyLimit));
  reply.body += "x";
  EXPECT_EQ(read_bounded_files_body(reply, kJsonReplyLimit).error(), ManagedFileError::too_large);
  reply.body.clear();
  reply.body_too_large = true;
  EXPECT_EQ(read_bounded_files_body(reply, kJsonReplyLimit).error(), ManagedFileError::too_large);

  const auto options = build_files_http_client({std::chrono::milliseconds(12'000), "/ca.pem"}, kJsonReplyLimit);
  EXPECT_EQ(options.total_timeout, std::chrono::milliseconds(12'000));
  EXPECT_FALSE(options.follow_redirects);
  EXPECT_TRUE(options.fresh_connection);
  EXPECT_TRUE(options.report_oversized_body);
  EXPECT_EQ(options.max_body, kJsonReplyLimit);
  EXPECT_EQ(options.ca_file, "/ca.pem");
}

TEST(FilesClient, AuditTargetAndDisplayText) {
  EXPECT_EQ(sanitize_display_text("a\xc2\x85" "b", 40), "ab");
  EXPECT_EQ(sanitize_display_text("", 40), "-");
  EXPECT_EQ(sanitize_display_text("\x01\x7f", 40), "-");
  EXPECT_EQ(sanitize_display_text("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");

  const ManagedFileScope scope{"local", "default", "This device", ManagedFileLocality::local};
  EXPECT_EQ(managed_file_audit_target(scope, "roots", "", 0), "managed-file:g=local;p=default;root=roots;path=.;bytes=0");
  EXPECT_EQ(managed_file_audit_target(scope, "docs", "a//b/./c", 12),
            "managed-file:g=local;p=default;root=docs;path=a/b/c;bytes=12");
  for (const std::string path : {"../x", ".env", "a/.ssh/k"}) {
    EXPECT_EQ(managed_file_audit_target(scope, "docs", path, 0),
              "managed-file:g=local;p=default;root=docs;path=[denied];bytes=0")
        << path;
  }
  EXPECT_EQ(managed_file_audit_target(scope, std::string(50, 'r'), "", 0),
            "managed-file:g=local;p=default;root=" + std::string(40, 'r') + ";path=.;bytes=0");
  EXPECT_EQ(managed_file_audit_target(scope, "\x01\x02", "", 0), "managed-file:g=local;p=default;root=-;path=.;bytes=0");
  EXPECT_EQ(managed_file_audit_target(scope, "docs", std::string(80, 'p'), 0),
            "managed-file:g=local;p=default;root=docs;path=" + std::string(72, 'p') + ";bytes=0");

  audit::SecurityAuditContext slot;
  record_managed_file_audit_target(&slot, scope, "docs", "x", 3);
  ASSERT_TRUE(slot.audit_override());
  EXPECT_EQ(slot.audit_override()->target, "managed-file:g=local;p=default;root=docs;path=x;bytes=3");
  record_managed_file_audit_target(nullptr, scope, "docs", "x", 3);

  for (const auto& [id, valid] : std::vector<std::pair<std::string, bool>>{
           {"docs", true}, {"0-a_b", true}, {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
           {"Docs", false}, {"_a", false}, {"", false}, {" docs", false}}) {
    EXPECT_EQ(is_valid_root_id(id), valid) << id;
  }
  for (const auto& [label, valid] : std::vector<std::pair<std::string, bool>>{
           {"Docs", true}, {"  Docs  ", true}, {std::string(80, 'l'), true}, {std::string(81, 'l'), false},
           {"   ", false}, {"a\tb", false}, {"a\xc2\x85" "b", false}, {"a\xc2\x85", true}}) {
    EXPECT_EQ(is_valid_root_label(label), valid) << label;
  }
}

// --- remote replies ---

const ManagedFileScope kRemote{"gw1", "default", "Fleet label", ManagedFileLocality::remote};

OJson roots_reply(std::size_t count = 2) {
  OJson roots = OJson::array();
  for (std::size_t i = 0; i < count; ++i) {
    roots.push_back({{"id", "r" + std::to_string(i)}, {"label", "Root " + std::to_string(i)}, {"kind", "project"}});
  }
  return {{"schema_version", "ombrel.files.v1"},
          {"read_only", true},
          {"scope", {{"gateway_id", "gw1"}, {"profile_name", "default"}, {"gateway_label", "gw1"}, {"locality", "remote"}}},
          {"roots", roots},
          {"policy", "Read-only capability roots only; credential-bearing paths and unsupported file types are hidden."}};
}

TEST(FilesRemoteReplies, RootsMutationTable) {
  using Mutate = std::function<std::string(OJson)>;
  const auto dump = [](const OJson& j) { return j.dump(); };
  struct Case {
    std::string name;
    Mutate mutate;
    std::optional<ManagedFileError> error;
  };
  const auto mismatch = ManagedFileError::scope_mismatch;
  const auto capability = ManagedFileError::capability_unavailable;
  for (const Case& c : std::vector<Case>{
           {"valid", dump, std::nullopt},
           {"extra member", [&](OJson j) { j["extra"] = 1; return dump(j); }, mismatch},
           {"extra in scope", [&](OJson j) { j["scope"]["extra"] = 1; return dump(j); }, mismatch},
           {"extra in a root", [&](OJson j) { j["roots"][0]["extra"] = 1; return dump(j); }, mismatch},
           {"missing policy", [&](OJson j) { j.erase("policy"); return dump(j); }, mismatch},
           {"repeated member", [&](OJson j) { auto t = dump(j); t.pop_back(); return t + R"(,"read_only":true})"; },
            mismatch},
           {"trailing text", [&](OJson j) { return dump(j) + " x"; }, mismatch},
           {"trailing space", [&](OJson j) { return dump(j) + " \n"; }, std::nullopt},
           {"wrong type", [&](OJson j) { j["read_only"] = "true"; return dump(j); }, mismatch},
           {"scope as an array", [&](OJson j) { j["scope"] = {"gw1", "default", "gw1", "remote"}; return dump(j); },
            mismatch},
           {"unknown kind", [&](OJson j) { j["roots"][0]["kind"] = "disk"; return dump(j); }, mismatch},
           {"read_only false", [&](OJson j) { j["read_only"] = false; return dump(j); }, mismatch},
           {"other version", [&](OJson j) { j["schema_version"] = "ombrel.files.v2"; return dump(j); }, mismatch},
           {"locality local", [&](OJson j) { j["scope"]["locality"] = "local"; return dump(j); }, mismatch},
           {"other profile", [&](OJson j) { j["scope"]["profile_name"] = "work"; return dump(j); }, mismatch},
           {"other label", [&](OJson j) { j["scope"]["gateway_label"] = "Elsewhere"; return dump(j); }, std::nullopt},
           {"16 roots", [&](OJson) { return dump(roots_reply(16)); }, std::nullopt},
           {"17 roots", [&](OJson) { return dump(roots_reply(17)); }, capability},
           {"upper-case id", [&](OJson j) { j["roots"][1]["id"] = "R1"; return dump(j); }, capability},
           {"81-byte label", [&](OJson j) { j["roots"][0]["label"] = std::string(81, 'l'); return dump(j); }, capability},
           {"duplicate ids", [&](OJson j) { j["roots"][1]["id"] = "r0"; return dump(j); }, capability},
           {"other policy", [&](OJson j) { j["policy"] = "anything goes"; return dump(j); }, std::nullopt},
       }) {
    auto checked = check_remote_roots_reply(c.mutate(roots_reply()), kRemote);
    if (c.error) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(checked) << c.name;
    EXPECT_EQ(checked->scope.gateway_label, "Fleet label") << c.name;
    EXPECT_EQ(checked->policy, records::kManagedFilesPolicy) << c.name;
  }
}

OJson entry(const std::string& folder, const std::string& name, bool file = true) {
  const std::string path = folder.empty() ? name : folder + "/" + name;
  return {{"name", name},
          {"relative_path", path},
          {"kind", file ? "file" : "directory"},
          {"size", file ? OJson(3) : OJson(nullptr)},
          {"modified_at", "2026-03-01T08:15:30+00:00"}};
}

OJson list_reply(const std::string& folder = "a/b", std::size_t files = 0) {
  OJson entries = OJson::array({entry(folder, "sub", false), entry(folder, "notes.md")});
  for (std::size_t i = 0; i < files; ++i) entries.push_back(entry(folder, "n" + std::to_string(i) + ".md"));
  return {{"schema_version", "ombrel.files.v1"},
          {"read_only", true},
          {"scope", {{"gateway_id", "gw1"}, {"profile_name", "default"}, {"gateway_label", "gw1"}, {"locality", "remote"}}},
          {"root", {{"id", "docs"}, {"label", "Docs"}, {"kind", "project"}}},
          {"relative_path", folder},
          {"entries", entries}};
}

TEST(FilesRemoteReplies, ListMutationTable) {
  using Mutate = std::function<OJson(OJson)>;
  struct Case {
    std::string name;
    Mutate mutate;
    std::optional<ManagedFileError> error;
    std::string query_path = "a/./b";
  };
  const auto mismatch = ManagedFileError::scope_mismatch;
  const auto same = [](OJson j) { return j; };
  auto set_entry = [](std::string key, OJson value, std::size_t at = 1) {
    return [key, value, at](OJson j) {
      j["entries"][at][key] = value;
      return j;
    };
  };
  for (const Case& c : std::vector<Case>{
           {"valid", same, std::nullopt},
           {"extra in an entry", set_entry("extra", 1), mismatch},
           {"extra in root", [](OJson j) { j["root"]["extra"] = 1; return j; }, mismatch},
           {"missing size", [](OJson j) { j["entries"][1].erase("size"); return j; }, mismatch},
           {"missing modified_at", [](OJson j) { j["entries"][1].erase("modified_at"); return j; }, mismatch},
           {"entry kind link", set_entry("kind", "link"), mismatch},
           {"echoes a/./b", [](OJson j) { j["relative_path"] = "a/./b"; return j; }, mismatch},
           {"other root id", [](OJson j) { j["root"]["id"] = "docs2"; return j; }, mismatch},
           {"bad root label", [](OJson j) { j["root"]["label"] = " "; return j; }, mismatch},
           {"name with /", [](OJson j) { j["entries"][1] = entry("a/b", "x/y.md"); return j; }, mismatch},
           {"name with control", [](OJson j) { j["entries"][1] = entry("a/b", "x\x01.md"); return j; }, mismatch},
           {"256-byte name", [](OJson j) { j["entries"][1] = entry("a/b", std::string(253, 'n') + ".md"); return j; },
            mismatch},
           {"id_rsa", [](OJson j) { j["entries"][1] = entry("a/b", "id_rsa"); return j; }, mismatch},
           {"entry path elsewhere", set_entry("relative_path", "a/notes.md"), mismatch},
           {"file size null", set_entry("size", nullptr), ManagedFileError::type_not_allowed},
           {"file of no known type", [](OJson j) { j["entries"][1] = entry("a/b", "photo.png"); return j; },
            ManagedFileError::type_not_allowed},
           {"folder size 0", set_entry("size", 0, 0), mismatch},
           {"size negative", set_entry("size", -1), mismatch},
           {"modified_at word", set_entry("modified_at", "word"), mismatch},
           {"modified_at millis", set_entry("modified_at", "2026-03-01T08:15:30.250+00:00"), std::nullopt},
           {"modified_at other offset", set_entry("modified_at", "2026-03-01T08:15:30-05:30"), std::nullopt},
           {"modified_at null", set_entry("modified_at", nullptr), std::nullopt},
           {"modified_at 65 bytes", set_entry("modified_at", "2026-03-01T08:15:30.123456789+00:00" + std::string(30, ' ')),
            mismatch},
           {"300 entries", [](OJson) { return list_reply("a/b", 298); }, std::nullopt},
           {"301 entries", [](OJson) { return list_reply("a/b", 299); }, mismatch},
           {"query path invalid", same, ManagedFileError::invalid_path, "../etc"},
           {"query path denied", same, ManagedFileError::denied_path, ".ssh"},
           {"root listing", [](OJson) { return list_reply(""); }, std::nullopt, ""},
       }) {
    auto checked = check_remote_list_reply(c.mutate(list_reply()).dump(), kRemote, "docs", c.query_path);
    if (c.error) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(checked) << c.name;
    EXPECT_EQ(checked->scope.gateway_label, "Fleet label") << c.name;
  }
  // The gateway's order stays.
  OJson unsorted = list_reply();
  std::swap(unsorted["entries"][0], unsorted["entries"][1]);
  auto checked = check_remote_list_reply(unsorted.dump(), kRemote, "docs", "a/b");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->entries[0].name, "notes.md");
}

}  // namespace
}  // namespace ombrel::files
