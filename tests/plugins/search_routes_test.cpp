// The community search and the pack preview through the router, against the
// stand-in's `tovrin` found on PATH as the service finds it.

#include "plugins/search/search_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auth/auth_fixture.hpp"
#include "http/routing/route_sets.hpp"
#include "plugins/service.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "support/service_context.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::plugins::search_routes_test {
namespace {

using Json = nlohmann::json;
namespace ft = ombrel::test::fake_tovrin;

constexpr std::string_view kOrigin = "http://localhost:8080";
const std::string kRef(40, 'a');
const std::string kRefused = "plugin search query must be at most 120 safe text characters";
const std::string kRichOnly =
    "Installed Tovrin exposes only Rich/YAML pack output; Ombrel will not parse prose or YAML into a browser "
    "contract.";
const std::string kHttpsOnly =
    "Only HTTPS URLs or uploads are accepted; local paths and other URL schemes are forbidden.";

Json cli_rule(const std::string& id, const Json& command, const Json& effect) {
  return {{"id", id}, {"surface", "cli"}, {"match", {{"command", command}}}, {"do", effect}};
}
Json search_rule(const Json& effect) {
  return cli_rule("search", {{"prefix", Json::array({"plugins", "search"})}}, effect);
}
Json listing_rule(const Json& effect) { return cli_rule("list", {"plugins", "list", "--json"}, effect); }
Json listing_of(const std::vector<std::string>& names) {
  Json rows = Json::array();
  for (const auto& name : names) rows.push_back({{"name", name}, {"status", "enabled"}});
  return listing_rule({{"stdout", rows.dump()}});
}

Json hit(const std::string& name) {
  return {{"name", name}, {"repo", "o/" + name}, {"ref", kRef}, {"api_version", 1}};
}

class PluginSearchRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : platform.env()) env.set(name, value);
    http::RouteSets sets{main, open, owner};
    service->register_routes(sets);
  }
  http::Reply post(const std::string& target, const std::string& body, bool same_origin = true) {
    http::Request request("POST", target);
    if (same_origin) request.headers.set("origin", std::string(kOrigin));
    request.headers.set("content-type", "application/json");
    request.body = body;
    return ombrel::test::run_sync(main.handle(request));
  }
  Json search(const Json& body) {
    auto reply = post("/api/plugins/search", body.dump());
    EXPECT_EQ(reply.status, 200) << reply.buffered_body();
    return Json::parse(reply.buffered_body());
  }
  void rules(const Json& list) { ft::set_rules(platform.home(), list); }
  std::vector<Json> search_calls() {
    std::vector<Json> out;
    for (auto& call : ft::read_calls(platform.home(), "cli", "call")) {
      if (call["argv"].size() > 2 && call["argv"][2] == "search") out.push_back(call);
    }
    return out;
  }
  std::size_t all_calls() { return ft::read_calls(platform.home(), {}, "call").size(); }

  test::TempDir auth_dir;
  ombrel::test::TestServiceContext context;
  ft::FakeTovrin platform{Json{{"tovrin_home", true}}};
  ombrel::test::ScopedEnv env;
  std::shared_ptr<PluginsService> service = std::make_shared<PluginsService>(
      context, std::make_shared<const tovrin::Layout>(test::layout_of(platform.env())),
      test::make_state(test::password_config(auth_dir), context.context().clock), tovrin::OpsBridgeOptions{}, 1.0);
  http::Router main, open, owner;
};

Json error_of(const http::Reply& reply) { return Json::parse(reply.buffered_body())["error"]; }

TEST_F(PluginSearchRoutes, QueryRule) {
  struct Case {
    Json body;
    int status;
    std::string searched;  // the third argument, when the search ran
  };
  const std::vector<Case> cases = {
      {{{"query", "  git  "}}, 200, "git"},
      {Json::object(), 200, ""},
      {{{"query", ""}}, 200, ""},
      {{{"query", std::string(120, 'a')}}, 200, std::string(120, 'a')},
      {{{"query", "a/b._- C9"}}, 200, "a/b._- C9"},
      {{{"query", "-x"}}, 400, ""},
      {{{"query", "a;b"}}, 400, ""},
      {{{"query", "é"}}, 400, ""},
      {{{"query", "a\tb"}}, 400, ""},
      {{{"query", std::string(121, 'a')}}, 400, ""},
      {{{"query", 5}}, 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const auto before = search_calls().size();
    auto reply = post("/api/plugins/search", c.body.dump());
    EXPECT_EQ(reply.status, c.status) << reply.buffered_body();
    const auto calls = search_calls();
    if (c.status != 200) {
      EXPECT_EQ(calls.size(), before);
      if (c.status == 400) EXPECT_EQ(error_of(reply), kRefused);
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1);
    const Json& argv = calls.back()["argv"];
    ASSERT_EQ(argv.size(), 5u) << argv.dump();
    EXPECT_EQ(argv[1], "plugins");
    EXPECT_EQ(argv[3], c.searched);
    EXPECT_EQ(argv[4], "--json");
  }
}

// A paired device's bearer request passes the CSRF layer without Origin or
// Referer; the routes still refuse it, before any child.
TEST_F(PluginSearchRoutes, ForeignCallerStartsNothing) {
  for (const std::string target : {"/api/plugins/search", "/api/plugins/pack/preview"}) {
    SCOPED_TRACE(target);
    auto reply = post(target, R"({"query":"git","source":"https://x.example"})", false);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(error_of(reply), "Tovrin admin request requires same-origin Origin or Referer header");
  }
  // The body is read first: a malformed one gets the reader's refusal.
  EXPECT_EQ(post("/api/plugins/search", "{", false).status, 400);
  EXPECT_EQ(all_calls(), 0u);
}

TEST_F(PluginSearchRoutes, ReplyFromEachAnswer) {
  Json many = Json::array();
  for (int i = 0; i < 150; ++i) many.push_back(hit("p" + std::to_string(i)));
  const std::string inventory_down =
      "Installed Tovrin plugin inventory is unavailable. Search results are non-installable.";
  const std::string search_down = "Installed Tovrin community search is unavailable or returned invalid JSON.";
  const std::string bad_source = "Installed Tovrin returned invalid community search source metadata.";
  const std::string bad_shape = "Installed Tovrin returned community search results with an invalid shape.";
  struct Case {
    std::string name;
    Json rules;
    std::string source_tier;
    std::size_t results;
    Json diagnostics;
  };
  auto answer = [](const Json& doc) { return search_rule({{"stdout", doc.dump()}}); };
  const std::vector<Case> cases = {
      {"an array", Json::array({answer(Json::array({hit("a")}))}), "unavailable", 0, {bad_shape}},
      {"results an object", Json::array({answer({{"results", Json::object()}})}), "unavailable", 0, {bad_shape}},
      {"150 hits", Json::array({answer({{"source", "official"}, {"results", many}})}), "official", 100,
       {"Community search returned more than 100 entries; excess entries were ignored."}},
      {"source with a control character", Json::array({answer({{"source", "\u0007x"}, {"results", {hit("a")}}})}),
       "unavailable", 1, {bad_source}},
      {"source of 65 characters", Json::array({answer({{"source", std::string(65, 's')}, {"results", {hit("a")}}})}),
       std::string(64, 's'), 1, {bad_source}},
      {"inventory failing",
       Json::array({answer({{"results", {hit("a"), hit("b")}}}), listing_rule({{"stdout", "[]"}, {"exit", 1}})}),
       "unavailable", 2, {inventory_down}},
      {"search failing", Json::array({search_rule({{"stdout", R"({"results": [])"}, {"exit", 1}})}), "unavailable", 0,
       {search_down}},
      {"both failing",
       Json::array({search_rule({{"exit", 1}}), listing_rule({{"stdout", "[]"}, {"exit", 1}})}), "unavailable", 0,
       {inventory_down, search_down}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rules);
    Json reply = search({{"query", "p"}});
    EXPECT_EQ(reply["source_tier"], c.source_tier);
    EXPECT_EQ(reply["diagnostics"], c.diagnostics);
    ASSERT_EQ(reply["results"].size(), c.results);
    for (const auto& result : reply["results"]) {
      EXPECT_EQ(result["source_tier"], c.source_tier);
      const bool inventory_flag =
          result["validation_errors"].dump().find("installed_inventory_unavailable") != std::string::npos;
      EXPECT_EQ(inventory_flag, c.name == "inventory failing") << result.dump();
    }
    if (c.results == 100) EXPECT_EQ(reply["results"][99]["id"], "p99");
  }
}

TEST_F(PluginSearchRoutes, RecordAndDigest) {
  const Json doc = {{"source", "community"}, {"results", {hit("a"), hit("Tool")}}};
  rules(Json::array({search_rule({{"stdout", doc.dump()}}), listing_of({"other/x", "o/tool"})}));
  auto first = post("/api/plugins/search", R"({"query":"a"})");
  ASSERT_EQ(first.status, 200);
  context.clock().advance(std::chrono::milliseconds(1500));
  auto second = post("/api/plugins/search", R"({"query":"a"})");
  const Json one = Json::parse(first.buffered_body()), two = Json::parse(second.buffered_body());
  EXPECT_NE(one["generated_at"], two["generated_at"]);
  EXPECT_EQ(one["normalized_response_digest"], two["normalized_response_digest"]);
  EXPECT_TRUE(one["normalized_response_digest"].get<std::string>().starts_with("sha256:"));
  EXPECT_EQ(one["normalized_response_digest"].get<std::string>().size(), 7u + 64u);
  // The installed plugin's name takes the second hit's repo.
  EXPECT_EQ(one["results"][0]["installable"], true);
  EXPECT_EQ(one["results"][1]["validation_errors"], Json({"duplicate_or_taken_identifier"}));
  // The reply is a record in declared order, its constant members fixed.
  const std::string raw(first.buffered_body());
  const char* order[] = {"schema_version", "generated_at", "read_only", "provenance_available", "index_url",
                         "source_tier", "publisher", "fetched_at", "cache_age_seconds", "index_digest",
                         "normalized_response_digest", "warning", "results", "diagnostics"};
  for (std::size_t i = 1; i < std::size(order); ++i) {
    EXPECT_LT(raw.find("\"" + std::string(order[i - 1]) + "\":"), raw.find("\"" + std::string(order[i]) + "\":"))
        << order[i];
  }
  EXPECT_TRUE(raw.starts_with(R"({"schema_version":"ombrel.plugins.v1","generated_at":")")) << raw;
  EXPECT_NE(raw.find(R"("read_only":true,"provenance_available":false,"index_url":null,"source_tier":"community",)"
                     R"("publisher":null,"fetched_at":null,"cache_age_seconds":null,"index_digest":null,)"),
            std::string::npos)
      << raw;
  EXPECT_EQ(one["warning"],
            "Discovery metadata is untrusted and is not proof of code safety. Upstream index provenance is "
            "unavailable from the installed runtime.");
  // The search ran before the inventory.
  const auto calls = ft::read_calls(platform.home(), "cli", "call");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"][2], "search");
  EXPECT_EQ(calls[1]["argv"][2], "list");
}

// A listener on loopback named by the offered address; nothing may connect.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool connected() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  int fd = -1;
  int port = 0;
};

TEST_F(PluginSearchRoutes, PackPreviewClassifies) {
  Listener listener;
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port) + "/pack.tar.gz";
  const std::string source_2048 = "https://" + std::string(2040, 'a');
  std::string content_limit;
  for (int i = 0; i < 524'288; ++i) content_limit += "é";
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string kind;
    Json errors;
  };
  const std::vector<Case> cases = {
      {"https", {{"source", url}}, 200, "https_url", {kRichOnly}},
      {"trimmed", {{"source", " https://x "}}, 200, "https_url", {kRichOnly}},
      {"upper-case scheme", {{"source", "HTTPS://x.example/p"}}, 200, "unsupported", {kHttpsOnly, kRichOnly}},
      {"plain http", {{"source", "http://x.example/p"}}, 200, "unsupported", {kHttpsOnly, kRichOnly}},
      {"local path", {{"source", "/tmp/pack.tar.gz"}}, 200, "unsupported", {kHttpsOnly, kRichOnly}},
      {"three characters", {{"source", "abc"}}, 200, "unsupported", {kHttpsOnly, kRichOnly}},
      {"nothing", Json::object(), 200, "none", {"Provide an HTTPS pack URL or uploaded pack content.", kRichOnly}},
      {"spaces", {{"source", "   "}}, 200, "none", {"Provide an HTTPS pack URL or uploaded pack content.", kRichOnly}},
      {"upload beside a path", {{"source", "/etc/passwd"}, {"content", "name: x"}}, 200, "upload", {kRichOnly}},
      {"empty content", {{"source", url}, {"content", ""}}, 200, "https_url", {kRichOnly}},
      {"null content", {{"source", url}, {"content", nullptr}}, 200, "https_url", {kRichOnly}},
      {"source at its limit", {{"source", "  " + source_2048 + "  "}}, 200, "https_url", {kRichOnly}},
      {"source over its limit", {{"source", source_2048 + "a"}}, 413, "", Json()},
      {"content at its limit", {{"content", content_limit}}, 200, "upload", {kRichOnly}},
      {"content over its limit", {{"source", url}, {"content", content_limit + "a"}}, 413, "", Json()},
  };
  std::optional<Json> constants;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post("/api/plugins/pack/preview", c.body.dump());
    ASSERT_EQ(reply.status, c.status) << reply.buffered_body().substr(0, 200);
    if (c.status == 413) {
      EXPECT_EQ(error_of(reply), "plugin pack preview input exceeds the read-only size limit");
      continue;
    }
    Json body = Json::parse(reply.buffered_body());
    EXPECT_EQ(body["source_kind"], c.kind);
    EXPECT_EQ(body["validation_errors"], c.errors);
    for (const char* varying : {"generated_at", "source_kind", "validation_errors"}) body.erase(varying);
    if (!constants) constants = body;
    EXPECT_EQ(body, *constants);
  }
  EXPECT_EQ(*constants, Json({{"schema_version", "ombrel.plugins.v1"},
                              {"read_only", true},
                              {"supported", false},
                              {"resolved_repo", nullptr},
                              {"subdir", nullptr},
                              {"exact_sha", nullptr},
                              {"capabilities", Json::array()},
                              {"config_seed", {{"state", "withheld_until_structured_runtime_contract"}}},
                              {"dependencies", Json::array()},
                              {"limitations",
                               {"No files, config, consent, dependencies, skills, or plugins were changed.",
                                "Pack preview stays unavailable until Tovrin exposes schema-versioned JSON."}}}));
  const std::string raw(post("/api/plugins/pack/preview", Json{{"source", url}}.dump()).buffered_body());
  EXPECT_TRUE(raw.starts_with(R"({"schema_version":"ombrel.plugins.v1","generated_at":")")) << raw;
  EXPECT_NE(raw.find(R"("read_only":true,"supported":false,"source_kind":"https_url","resolved_repo":null,)"
                     R"("subdir":null,"exact_sha":null,"capabilities":[],"config_seed":{"state":)"),
            std::string::npos)
      << raw;
  EXPECT_FALSE(listener.connected());
  EXPECT_EQ(all_calls(), 0u);
}

}  // namespace
}  // namespace ombrel::plugins::search_routes_test
