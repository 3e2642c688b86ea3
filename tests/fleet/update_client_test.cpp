// The update read client against the agent-platform stand-in's remote role
// (the gateway's update API) and against receipt files in a temporary
// agent home: each outcome, the 64 KiB bound, redirects, the 5-second
// bound and where the read token goes.

#include "fleet/updates/update_client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "http/client/client.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::fleet::update_client_tests {
namespace {

namespace ft = test::fake_tovrin;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Kind = UpdateFetchOutcome::Kind;

Json rule(const std::string& id, Json match, Json reply, int times = -1) {
  Json r = {{"id", id}, {"surface", "http"}, {"match", std::move(match)}, {"do", std::move(reply)}};
  if (times > 0) r["times"] = times;
  return r;
}

class UpdateClient : public ::testing::Test {
 protected:
  UpdateClient()
      : server_(fake_.home(), "remote"),
        client_(make_update_read_client(core::default_blocking_pool(), core::file_system())) {}

  // The stand-in re-reads its control file on a request; one alone lets it
  // do so before the measured one.
  void set_rules(const Json& rules) {
    ft::set_rules(fake_.home(), rules);
    http::ClientRequest warm;
    warm.url = server_.url() + "/settle";
    (void)http::fetch_blocking(warm, {});
  }

  UpdateFetchOutcome get(const std::string& path, std::optional<std::string> token = std::nullopt,
                         const std::string& base_suffix = "") {
    return test::run_sync(request_gateway_update_api(client_, server_.url() + base_suffix, path, std::move(token)));
  }

  std::vector<Json> requests_to(const std::string& path) {
    std::vector<Json> out;
    for (auto& c : ft::read_calls(fake_.home(), "http")) {
      if (c["details"]["path"] == path) out.push_back(c["details"]);
    }
    return out;
  }

  ft::FakeTovrin fake_;
  ft::PlatformServer server_;
  UpdateReadClient client_;
};

TEST_F(UpdateClient, StatusAndSizeTable) {
  struct Case {
    const char* name;
    Json reply;
    Kind expected;
    std::size_t body_size = 0;
  };
  const std::string p = std::string(kUpdateCheckPath);
  const std::vector<Case> cases = {
      {"401", {{"status", 401}}, Kind::unauthorized},
      {"403", {{"status", 403}}, Kind::unauthorized},
      {"404", {{"status", 404}}, Kind::unsupported},
      {"405", {{"status", 405}}, Kind::unsupported},
      {"501", {{"status", 501}}, Kind::unsupported},
      {"503", {{"status", 503}}, Kind::unreachable},
      {"500 with a large body", {{"status", 500}, {"evidence", {{"pad_to", 70000}}}}, Kind::unreachable},
      {"302 to a login page", {{"redirect", "/login"}}, Kind::unreachable},
      {"204 empty", {{"status", 204}}, Kind::body, 0},
      {"exactly 64 KiB", {{"evidence", {{"pad_to", 65536}}}}, Kind::body, 65536},
      {"one byte over", {{"evidence", {{"pad_to", 65537}}}}, Kind::oversized},
      {"exactly 64 KiB chunked", {{"evidence", {{"pad_to", 65536}}}, {"chunked", 4096}}, Kind::body, 65536},
      {"one byte over chunked", {{"evidence", {{"pad_to", 65537}}}, {"chunked", 4096}}, Kind::oversized},
      {"exactly 64 KiB without length", {{"evidence", {{"pad_to", 65536}}}, {"no_length", true}}, Kind::body, 65536},
      {"one byte over without length", {{"evidence", {{"pad_to", 65537}}}, {"no_length", true}}, Kind::oversized},
      {"cut short", {{"evidence", {{"pad_to", 1000}}}, {"close_after", 10}}, Kind::unreachable},
  };
  for (const Case& c : cases) {
    set_rules(Json::array({rule("r", {{"path", p}}, c.reply)}));
    const UpdateFetchOutcome out = get(p);
    EXPECT_EQ(out.kind, c.expected) << c.name;
    if (c.expected == Kind::body) {
      EXPECT_EQ(out.body.size(), c.body_size) << c.name;
    } else {
      EXPECT_TRUE(out.body.empty()) << c.name;
    }
  }
  EXPECT_TRUE(requests_to("/login").empty());
}

TEST_F(UpdateClient, DefaultDocumentsAndOneSlash) {
  set_rules(Json::array());
  for (const std::string_view path : {kUpdateCheckPath, kUpdatePlanPath, kUpdateReceiptPath}) {
    const UpdateFetchOutcome out = get(std::string(path), std::nullopt, "///");
    ASSERT_EQ(out.kind, Kind::body) << path;
    EXPECT_NO_THROW((void)Json::parse(out.body)) << path;
    const auto seen = requests_to(std::string(path));
    ASSERT_EQ(seen.size(), 1u) << path;
    EXPECT_EQ(seen[0]["target"], std::string(path));
    EXPECT_EQ(seen[0]["method"], "GET");
  }
  // Nothing listens here: unreachable, not an error.
  EXPECT_EQ(test::run_sync(request_gateway_update_api(client_, "http://127.0.0.1:1", kUpdateCheckPath, std::nullopt))
                .kind,
            Kind::unreachable);
  EXPECT_EQ(test::run_sync(request_gateway_update_api(client_, "not a url", kUpdateCheckPath, std::nullopt)).kind,
            Kind::unreachable);
}

TEST_F(UpdateClient, TokenHeaderOnlyWhenGiven) {
  const std::string p = std::string(kUpdatePlanPath);
  // The gateway insists on the token.
  set_rules(Json::array({rule("no-token", {{"path", p}, {"header.x-tovrin-session-token", {{"absent", true}}}},
                              {{"status", 401}})}));
  EXPECT_EQ(get(p).kind, Kind::unauthorized);
  EXPECT_EQ(get(p, " tok en\t").kind, Kind::body);
  const auto seen = requests_to(p);
  ASSERT_EQ(seen.size(), 2u);
  std::map<std::string, std::string> headers;
  for (const auto& h : seen[1]["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers.count("X-Tovrin-Session-Token"), 1u);
  // Blanks inside and around the value are sent; the stand-in's reader
  // trims what surrounds a header value, so only the inner one shows.
  EXPECT_EQ(headers["X-Tovrin-Session-Token"].find("tok en"), 0u);
}

TEST_F(UpdateClient, TrickleEndsAtTheTotalBound) {
  const std::string p = std::string(kUpdateReceiptPath);
  // One byte a second: the body would take far longer than five seconds.
  set_rules(Json::array({rule("slow", {{"path", p}}, {{"evidence", {{"pad_to", 400}}}, {"trickle", {{"bytes", 1}, {"interval", 1}}}})}));
  EXPECT_EQ(get(p).kind, Kind::unreachable);
}

TEST(UpdateReadToken, Table) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {std::string(513, 'a'), std::nullopt},
      {std::string(512, 'a'), std::string(512, 'a')},
      {"a\nb", std::nullopt},
      {"a\x7f" "b", std::nullopt},
      {"a\x01", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"  spaced\ttoken  ", "  spaced\ttoken  "},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_update_read_token(c.value), c.expected) << c.value.value_or("<unset>").substr(0, 20);
  }
}

class UpdateReceiptFile : public ::testing::Test {
 protected:
  UpdateReceiptFile() : client_(make_update_read_client(core::default_blocking_pool(), core::file_system())) {
    fs::create_directories(dir());
  }
  fs::path dir() const { return home_.path() / "logs" / "update_receipts"; }
  fs::path latest() const { return dir() / "latest.json"; }
  UpdateFetchOutcome read() { return test::run_sync(read_latest_update_receipt(client_, home_.path())); }
  void write(std::size_t size) { std::ofstream(latest()) << std::string(size, ' '); }

  test::TempDir home_;
  UpdateReadClient client_;
};

TEST_F(UpdateReceiptFile, Table) {
  EXPECT_EQ(test::run_sync(read_latest_update_receipt(client_, std::nullopt)).kind, Kind::unsupported);
  EXPECT_EQ(read().kind, Kind::absent);
  write(kUpdateEvidenceLimit);
  auto whole = read();
  EXPECT_EQ(whole.kind, Kind::body);
  EXPECT_EQ(whole.body.size(), kUpdateEvidenceLimit);
  write(kUpdateEvidenceLimit + 1);
  EXPECT_EQ(read().kind, Kind::oversized);

  // A link to a regular file is followed.
  fs::remove(latest());
  std::ofstream(home_.path() / "elsewhere.json") << R"({"schema":1})";
  fs::create_symlink(home_.path() / "elsewhere.json", latest());
  EXPECT_EQ(read().body, R"({"schema":1})");
  fs::remove(latest());
  fs::create_symlink(home_.path() / "missing.json", latest());
  EXPECT_EQ(read().kind, Kind::absent);

  fs::remove(latest());
  fs::create_directory(latest());
  EXPECT_EQ(read().kind, Kind::not_regular_file);
  fs::remove(latest());
  // A FIFO with no writer: answered at once, never read.
  ASSERT_EQ(::mkfifo(latest().c_str(), 0600), 0);
  EXPECT_EQ(read().kind, Kind::not_regular_file);
  fs::remove(latest());

  // logs is a file: the path cannot be looked up.
  fs::remove_all(home_.path() / "logs");
  std::ofstream(home_.path() / "logs") << "x";
  EXPECT_EQ(read().kind, Kind::unreachable);
}

TEST_F(UpdateClient, TargetFetches) {
  set_rules(Json::array());
  test::TempDir agent_home;
  UpdateTarget remote;
  remote.gateway_id = "edge";
  remote.gateway_label = "Edge";
  remote.profile_names = {"default"};
  remote.base_url = server_.url() + "/";
  remote.reachable = true;
  remote.kind = records::GatewayKind::remote;
  auto rows = test::run_sync(fetch_update_observability(remote, "tok", client_, {}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status_capability, records::UpdateCapability::available);
  EXPECT_EQ(rows[0].plan_capability, records::UpdateCapability::available);
  EXPECT_EQ(rows[0].receipt_capability, records::UpdateCapability::available);
  // The receipt request never carries the token.
  ASSERT_EQ(requests_to(std::string(kUpdateReceiptPath)).size(), 1u);
  for (const auto& h : requests_to(std::string(kUpdateReceiptPath))[0]["headers"]) {
    EXPECT_NE(h[0], "X-Tovrin-Session-Token");
  }

  // Not reachable: nothing is sent; this device's receipt file is still read.
  UpdateTarget local = remote;
  local.kind = records::GatewayKind::local;
  local.reachable = false;
  local.agent_home = agent_home.path();
  const std::size_t before = ft::read_calls(fake_.home(), "http").size();
  rows = test::run_sync(fetch_update_observability(local, std::nullopt, client_, {}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status_capability, records::UpdateCapability::unreachable);
  EXPECT_EQ(rows[0].receipt_capability, records::UpdateCapability::unavailable);  // absent
  EXPECT_EQ(rows[0].warnings.back(), "No bounded local latest receipt is available.");

  // Reachable without a base URL: unsupported, nothing sent.
  remote.base_url.reset();
  rows = test::run_sync(fetch_update_observability(remote, std::nullopt, client_, {}));
  EXPECT_EQ(rows[0].status, records::UpdateStatus::unsupported);
  EXPECT_EQ(rows[0].receipt_capability, records::UpdateCapability::unsupported);
  EXPECT_EQ(ft::read_calls(fake_.home(), "http").size(), before);
}

}  // namespace
}  // namespace ombrel::fleet::update_client_tests
