// The gateway topology over hand-written state, configuration and manifest
// texts. Most cases compare one or two fields; the last ones pin the whole
// document.

#include "fleet/peers/topology.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/codec.hpp"

namespace ombrel::fleet {
namespace {

using Json = nlohmann::json;
using Strings = std::vector<std::string>;
const std::string kEllipsis = "\u2026";

Json topology_json(const GatewayTopologyInputs& inputs) {
  return Json::parse(json::to_text(build_gateway_topology(inputs)));
}

GatewayTopologyInputs live(Json state, std::optional<std::string> config = std::nullopt) {
  GatewayTopologyInputs in;
  in.live_pid = 4242;
  in.gateway_state_text = state.dump();
  in.config_text = std::move(config);
  return in;
}

Strings names_of(const Json& profiles) {
  Strings out;
  for (const auto& p : profiles) out.push_back(p["profile"]);
  return out;
}

const Json& profile(const Json& topology, const std::string& name) {
  for (const auto& p : topology["profiles"]) {
    if (p["profile"] == name) return p;
  }
  throw std::runtime_error("no profile " + name);
}

TEST(GatewayTopology, NothingToReadGivesUnknownWithKnownProfilesOnly) {
  GatewayTopologyInputs in;
  in.known_profiles = {"work", "Bad Name", "default", " ops "};
  const Json t = topology_json(in);
  EXPECT_EQ(t["mode"], "unknown");
  EXPECT_EQ(t["source"], "gateway_state.json+config.yaml+gateway_migration.json");
  EXPECT_EQ(t["live_pid"], nullptr);
  EXPECT_EQ(t["warnings"], Json({"gateway_state_unreadable"}));
  EXPECT_EQ(t["listener"], nullptr);
  EXPECT_EQ(t["listeners"], Json::array());
  EXPECT_EQ(names_of(t["profiles"]), (Strings{" ops ", "default", "work"}));
  for (const auto& p : t["profiles"]) {
    EXPECT_EQ(p["serving"], "not-served");
    EXPECT_EQ(p["ingress_path"], nullptr);
  }
  EXPECT_FALSE(t["migration_manifest_present"]);
}

TEST(GatewayTopology, StateTexts) {
  struct Case {
    std::string name;
    std::optional<std::string> state;
    std::optional<std::uint32_t> pid;
    Strings warnings;
    Strings served;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"not json", "{", 7, {"gateway_state_unreadable"}, {}, "unknown"},
      {"an array", "[1]", 7, {"gateway_state_unreadable"}, {}, "unknown"},
      {"no live pid", R"({"served_profiles":["work"]})", std::nullopt, {"gateway_state_not_live"}, {}, "standalone"},
      {"served mixed", R"({"served_profiles":["work","Bad Name",7]})", 7,
       {"multiplex_flag_off_with_served_profiles"}, {"default", "work"}, "multiplexed"},
      {"only invalid names", R"({"served_profiles":["Bad",""," "]})", 7, {}, {}, "standalone"},
      {"not an array", R"({"served_profiles":"work"})", 7, {}, {}, "standalone"},
      {"padded name kept", R"({"served_profiles":[" work "]})", 7, {"multiplex_flag_off_with_served_profiles"},
       {" work ", "default"}, "multiplexed"},
      {"default alone", R"({"served_profiles":["default"]})", 7, {}, {"default"}, "standalone"},
  };
  for (const auto& c : cases) {
    GatewayTopologyInputs in;
    in.live_pid = c.pid;
    in.gateway_state_text = c.state;
    const Json t = topology_json(in);
    EXPECT_EQ(t["warnings"], Json(c.warnings)) << c.name;
    EXPECT_EQ(t["served_profiles"], Json(c.served)) << c.name;
    EXPECT_EQ(t["mode"], c.mode) << c.name;
  }
}

TEST(GatewayTopology, ServedProfilesAndTheirRoutes) {
  const Json t = topology_json(live({{"served_profiles", {"work", "Bad Name", 7}}}));
  EXPECT_EQ(t["mode"], "multiplexed");
  EXPECT_EQ(profile(t, "work"), (Json{{"profile", "work"}, {"served", true}, {"serving", "default-multiplexer"},
                                      {"ingress_path", "p/work/"}, {"callback_urls", Json::array()}}));
  EXPECT_EQ(profile(t, "default")["serving"], "own-process");
  EXPECT_EQ(profile(t, "default")["ingress_path"], nullptr);
}

TEST(GatewayTopology, MultiplexSwitchReadings) {
  struct Case {
    std::string config;
    bool flag;
  };
  const std::vector<Case> cases = {
      {"gateway:\n  multiplex_profiles: \" YES \"\n", true},
      {"gateway:\n  multiplex_profiles: 1\n", false},
      {"gateway:\n  multiplex_profiles: \"1\"\n", true},
      {"gateway:\n  multiplex_profiles: on\n", true},
      {"gateway:\n  multiplex_profiles: maybe\n", false},
      {"gateway: {}\nmultiplex_profiles: true\n", true},
      {"gateway: 3\nmultiplex_profiles: true\n", true},
      {"gateway:\n  multiplex_profiles: false\nmultiplex_profiles: true\n", false},
      {"gateway:\r\n  multiplex_profiles: !!bool true\r\n", true},
      {"multiplex_profiles: [true]\n", false},
      {"multiplex_profiles: true\nmultiplex_profiles: true\n", false},  // repeated key: not read
  };
  for (const auto& c : cases) {
    const Json t = topology_json(live({{"served_profiles", {"work"}}}, c.config));
    EXPECT_EQ(t["multiplex_profiles_flag"], c.flag) << c.config;
    const bool warned = t["warnings"] == Json({"multiplex_flag_off_with_served_profiles"});
    EXPECT_EQ(warned, !c.flag) << c.config;
  }
}

TEST(GatewayTopology, MigrationManifest) {
  const std::string manifest =
      R"({"primary":"work","secondaries":["ops",{"profile_name":"qa"},{"name":7,"profile":"x y","profile_name":"z"},3]})";
  GatewayTopologyInputs in = live({{"served_profiles", {"work"}}}, "gateway:\n  multiplex_profiles: true\n");
  in.migration_manifest_text = manifest;
  Json t = topology_json(in);
  EXPECT_EQ(t["mode"], "migrating");
  EXPECT_EQ(t["migration_pending_profiles"], Json({"ops", "qa", "z"}));
  EXPECT_EQ(names_of(t["profiles"]), (Strings{"default", "ops", "qa", "work", "z"}));

  // Nothing readable but the manifest: the mode stays unknown.
  GatewayTopologyInputs unreadable;
  unreadable.config_text = "a: [";
  unreadable.migration_manifest_text = manifest;
  EXPECT_EQ(topology_json(unreadable)["mode"], "unknown");

  GatewayTopologyInputs malformed = live(Json::object());
  malformed.migration_manifest_text = "[\"work\"]";
  t = topology_json(malformed);
  EXPECT_TRUE(t["migration_manifest_present"]);
  EXPECT_EQ(t["migration_pending_profiles"], Json::array());
  EXPECT_EQ(t["warnings"], Json({"migration_manifest_malformed"}));

  // Everything pending is served: no longer migrating.
  GatewayTopologyInputs done = live({{"served_profiles", {"work"}}}, "multiplex_profiles: yes\n");
  done.migration_manifest_text = R"({"default":{"name":"default"},"primary":"work"})";
  EXPECT_EQ(topology_json(done)["mode"], "multiplexed");
}

TEST(GatewayTopology, ListenersAndThePrimaryListener) {
  const Json state = {{"served_profiles", {"work"}},
                      {"platforms",
                       {{"telegram", {{"listener_base", "http://127.0.0.1:8644/x"}}},
                        {"work:slack", {{"ingress_url", "https://127.0.0.2/p/work/slack?k=1"}}}}}};
  Json t = topology_json(live(state));
  const Json first = {{"host", "127.0.0.1"}, {"port", 8644}, {"base_url", "http://127.0.0.1:8644"},
                      {"platforms", {"telegram"}}};
  const Json second = {{"host", "127.0.0.2"}, {"port", 443}, {"base_url", "https://127.0.0.2"},
                       {"platforms", {"slack"}}};
  EXPECT_EQ(t["listeners"], Json({first, second}));
  EXPECT_EQ(t["listener"], second);
  EXPECT_EQ(profile(t, "work")["callback_urls"],
            Json({{{"platform", "slack"}, {"url_masked", "https://127.0.0.2/p/work/" + kEllipsis}}}));

  GatewayTopologyInputs not_live = live(state);
  not_live.live_pid.reset();
  t = topology_json(not_live);
  EXPECT_EQ(t["listeners"], Json({first, second}));
  EXPECT_EQ(t["listener"], nullptr);
  EXPECT_EQ(t["warnings"], Json({"gateway_state_not_live"}));
}

TEST(GatewayTopology, ListenerBaseTable) {
  struct Case {
    std::string base;
    Json listener;  // null: refused with a warning
  };
  const std::vector<Case> cases = {
      {"http://h:80", {{"host", "h"}, {"port", 80}, {"base_url", "http://h"}}},
      {" HTTPS://Example.COM:443/a?b#c ", {{"host", "example.com"}, {"port", 443}, {"base_url", "https://example.com"}}},
      {"http://[::1]:8642/", {{"host", "[::1]"}, {"port", 8642}, {"base_url", "http://[::1]:8642"}}},
      {"http://0x7f.1:9000", {{"host", "127.0.0.1"}, {"port", 9000}, {"base_url", "http://127.0.0.1:9000"}}},
      {"ftp://127.0.0.1/", nullptr},
      {"http://user:pw@127.0.0.1/", nullptr},
      {"http://user@127.0.0.1/", nullptr},
      {"http://b\u00fccher.example/", nullptr},
      {"127.0.0.1:8080", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const Json t = topology_json(live({{"platforms", {{"telegram", {{"listener_base", c.base}}}}}}));
    if (c.listener.is_null()) {
      EXPECT_EQ(t["listeners"], Json::array()) << c.base;
      EXPECT_EQ(t["warnings"], Json({"listener_base_unparsable"})) << c.base;
      continue;
    }
    Json want = c.listener;
    want["platforms"] = {"telegram"};
    EXPECT_EQ(t["listeners"], Json::array({want})) << c.base;
    EXPECT_EQ(t["warnings"], Json::array()) << c.base;
  }
}

TEST(GatewayTopology, ListenerEntriesSkippedOrMerged) {
  const Json state = {
      {"platforms",
       {{"a", {{"listener_base", "ftp://x/"}}},
        {"b", {{"ingress_url", "mailto:x"}}},            // a second unparsable: one warning
        {"c", {{"listener_base", 8080}}},                // not a string: ignored quietly
        {"d", Json::object()},                            // empty: skipped
        {"ops:", {{"listener_base", "http://h:1"}}},     // empty platform name: skipped
        {"x:discord", {{"listener_base", "http://h:2"}}},
        {"discord", {{"listener_base", "http://h:2/other"}}},
        {"slack", {{"listener_base", "http://h:2"}, {"ingress_url", "http://h:3"}}}}}};
  const Json t = topology_json(live(state));
  EXPECT_EQ(t["warnings"], Json({"listener_base_unparsable"}));
  ASSERT_EQ(t["listeners"].size(), 2u) << t.dump();
  EXPECT_EQ(t["listeners"][0]["base_url"], "http://h:2");
  EXPECT_EQ(t["listeners"][0]["platforms"], Json({"discord", "slack"}));
  EXPECT_EQ(t["listeners"][1]["platforms"], Json({"slack"}));
}

TEST(GatewayTopology, CallbackUrls) {
  const Json state = {
      {"served_profiles", {"work"}},
      {"platforms",
       {{"work:slack", {{"ingress_url", "https://a.test/p/work/slack?token=s3cret#frag"}}},
        {"work:discord", {{"ingress_url", "https://a.test/p/work/d"}, {"state", "stopped"}}},
        {"work:teams", {{"ingress_url", "https://a.test/p/work/t"}, {"state", "disconnected"}}},
        {"work:line", {{"ingress_url", "   "}}},
        {"work:irc", {{"ingress_url", "not a url"}}},
        {"work:mail", {{"ingress_url", "https://b.test/hooks/mail"}, {"state", "connected"}}},
        {"work", {{"ingress_url", "https://c.test/p/work/"}}},
        {"api_server", {{"state", "connected"}, {"listener_base", "http://127.0.0.1:8642"}}},
        {"webhook", {{"state", "disconnected"}, {"listener_base", "http://127.0.0.1:8643"}}}}}};
  const Json t = topology_json(live(state, "multiplex_profiles: true\n"));
  // The blank and the unparsable ingress URLs are no listeners either.
  EXPECT_EQ(t["warnings"], Json({"callback_url_unparsable", "listener_base_unparsable"}));
  EXPECT_EQ(profile(t, "work")["callback_urls"],
            Json({{{"platform", "api_server"}, {"url_masked", "http://127.0.0.1:8642/p/work/" + kEllipsis}},
                  {{"platform", "irc"}, {"url_masked", kEllipsis}},
                  {{"platform", "mail"}, {"url_masked", "https://b.test/" + kEllipsis}},
                  {{"platform", "slack"}, {"url_masked", "https://a.test/p/work/" + kEllipsis}}}));
  // The multiplexer's own ingress is for served secondaries only.
  EXPECT_EQ(profile(t, "default")["callback_urls"], Json::array());
}

TEST(GatewayTopology, MaskCallbackUrl) {
  EXPECT_EQ(mask_callback_url("not a url", std::nullopt), kEllipsis);
  EXPECT_EQ(mask_callback_url("https://127.0.0.1:8443/a/b?c", std::nullopt), "https://127.0.0.1:8443/" + kEllipsis);
  EXPECT_EQ(mask_callback_url("https://127.0.0.1:8443/a/b?c", "work"), "https://127.0.0.1:8443/" + kEllipsis);
  EXPECT_EQ(mask_callback_url("https://h/x/p/work/p/work/y", "work"), "https://h/x/p/work/" + kEllipsis);
  EXPECT_EQ(mask_callback_url("https://u:p@h/p/work/", "work"), kEllipsis);
  EXPECT_EQ(normalize_http_origin("https://h:443/"), "https://h");
  EXPECT_EQ(normalize_http_origin("http://[0:0::1]:80/"), "http://[::1]");
}

TEST(GatewayTopology, WholeDocument) {
  const Json state = {{"served_profiles", {"work"}},
                      {"platforms", {{"work:slack", {{"ingress_url", "https://h/p/work/s"}}}}}};
  GatewayTopologyInputs in = live(state, "gateway:\n  multiplex_profiles: true\n");
  in.known_profiles = {"work", "ops"};
  EXPECT_EQ(json::to_text(build_gateway_topology(in)),
            R"({"mode":"multiplexed","source":"gateway_state.json+config.yaml+gateway_migration.json",)"
            R"("live_pid":4242,"multiplex_profiles_flag":true,)"
            R"("listener":{"host":"h","port":443,"base_url":"https://h","platforms":["slack"]},)"
            R"("listeners":[{"host":"h","port":443,"base_url":"https://h","platforms":["slack"]}],)"
            R"("served_profiles":["default","work"],"profiles":[)"
            R"({"profile":"default","served":true,"serving":"own-process","ingress_path":null,"callback_urls":[]},)"
            R"({"profile":"ops","served":false,"serving":"not-served","ingress_path":null,"callback_urls":[]},)"
            R"({"profile":"work","served":true,"serving":"default-multiplexer","ingress_path":"p/work/",)"
            R"("callback_urls":[{"platform":"slack","url_masked":"https://h/p/work/)" +
                kEllipsis +
                R"("}]}],"migration_manifest_present":false,"migration_pending_profiles":[],"warnings":[]})");
}

}  // namespace
}  // namespace ombrel::fleet
