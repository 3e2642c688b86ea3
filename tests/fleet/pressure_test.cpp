// Host pressure: the snapshot computed from dashboard documents (a table over
// the freshness window, the levels, the plausibility checks and the strict
// reading), then the fetch against the stand-in's local dashboard on a free
// port, with its faults.

#include "fleet/updates/evidence_timestamp.hpp"
#include "fleet/pressure.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>

#include "core/time/clock.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::fleet {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// 2026-03-01T08:15:30.250Z
core::DateTime fetched() { return *core::parse_rfc3339("2026-03-01T08:15:30.250Z"); }

Json memory(Json changes = Json::object()) {
  Json m = {{"sampled_at", "2026-03-01T08:15:00Z"},
            {"system_total_mb", 16384},
            {"system_available_mb", 8192},
            {"swap_used_mb", 47},
            {"gateway_rss_mb", 700},
            {"boot_id", "boot-4f2a:1.0+x"},
            {"last_boot_unclean", false},
            {"last_boot_suspected_oom", false}};
  m.update(changes);
  return m;
}

Json disk(Json changes = Json::object()) {
  Json d = {{"total_mb", 512000}, {"free_mb", 256000}, {"used_percent", 50.0}};
  d.update(changes);
  return d;
}

Json snapshot_of(std::string_view body) { return Json::parse(json::to_text(compute_system_pressure(body, fetched()))); }

// "overall memory disk" levels in one text, for compact expectations.
std::string levels(const Json& s) {
  return s["overall_pressure"].get<std::string>() + " " + s["memory"]["pressure"].get<std::string>() + " " +
         s["disk"]["pressure"].get<std::string>();
}

// supported/source_version/stale of a snapshot.
std::string shape(const Json& s) {
  return std::string(s["supported"].get<bool>() ? "supported" : "unsupported") + " " +
         (s["source_version"].is_null() ? "null" : s["source_version"].dump()) + " " +
         (s["stale"].get<bool>() ? "stale" : "fresh");
}

constexpr std::string_view kComputed = "supported 1 fresh";
constexpr std::string_view kFetchFailed = "supported null fresh";
constexpr std::string_view kUnsupported = "unsupported null fresh";
constexpr std::string_view kStale = "supported 1 stale";
constexpr std::string_view kAllUnknown = "unknown unknown unknown";

TEST(SystemPressure, FixedShapesAreWrittenWhole) {
  EXPECT_EQ(json::to_text(unsupported_pressure(fetched())),
            R"({"schema_version":1,"supported":false,"source_version":null,"fetched_at":"2026-03-01T08:15:30.250Z",)"
            R"("stale":false,"overall_pressure":"unknown","memory":{"pressure":"unknown","sampled_at":null,)"
            R"("total_mib":null,"available_mib":null,"available_percent":null,"swap_used_mib":null,)"
            R"("gateway_rss_mib":null,"boot_id":null,"prior_unclean_boot":null,"suspected_oom":null},)"
            R"("disk":{"pressure":"unknown","sampled_at":null,"total_gib":null,"free_gib":null,"used_percent":null}})");
}

TEST(SystemPressure, DocumentTable) {
  struct Case {
    const char* name;
    Json doc;
    std::string_view shape;
    std::string levels;
  };
  auto both = [](Json m, Json d) { return Json{{"memory", std::move(m)}, {"disk", std::move(d)}}; };
  auto at = [](const char* stamp) { return memory({{"sampled_at", stamp}}); };
  const Case cases[] = {
      {"empty document", Json::object(), kUnsupported, std::string(kAllUnknown)},
      {"both null", {{"memory", nullptr}, {"disk", nullptr}}, kUnsupported, std::string(kAllUnknown)},
      {"healthy", both(memory(), disk()), kComputed, "ok ok ok"},
      {"150 s old is fresh", both(at("2026-03-01T08:13:00.250Z"), disk()), kComputed, "ok ok ok"},
      {"a nanosecond past 150 s", both(at("2026-03-01T08:13:00.249999999Z"), disk()), kStale,
       std::string(kAllUnknown)},
      {"151 s old, valid disk too", both(at("2026-03-01T08:12:59.250Z"), disk()), kStale, std::string(kAllUnknown)},
      {"30 s ahead is fresh", both(at("2026-03-01T08:16:00.250Z"), disk()), kComputed, "ok ok ok"},
      {"31 s ahead", both(at("2026-03-01T08:16:01.250Z"), disk()), kStale, std::string(kAllUnknown)},
      // Beyond what a nanosecond time point holds, either way: never fresh,
      // not even 2^64 ns away, where a wrapped difference would read as none.
      {"dated 0000", both(at("0000-01-01T00:00:00Z"), disk()), kStale, std::string(kAllUnknown)},
      {"dated 1441, 2^64 ns before", both(at("1441-08-11T08:40:56.540448384Z"), disk()), kStale,
       std::string(kAllUnknown)},
      {"dated 2610, 2^64 ns after", both(at("2610-09-20T07:50:03.959551616Z"), disk()), kStale,
       std::string(kAllUnknown)},
      {"dated 2611", both(at("2611-03-01T08:15:30.250Z"), disk()), kStale, std::string(kAllUnknown)},
      {"dated 9999", both(at("9999-12-31T23:59:59.999999999Z"), disk()), kStale, std::string(kAllUnknown)},
      {"an offset is converted", both(at("2026-03-01T10:15:00+02:00"), disk()), kComputed, "ok ok ok"},
      {"available 63", both(memory({{"system_total_mb", 400}, {"system_available_mb", 63}, {"gateway_rss_mb", 100}}), disk()), kComputed,
       "critical critical ok"},
      {"available 64", both(memory({{"system_total_mb", 400}, {"system_available_mb", 64}, {"gateway_rss_mb", 100}}), disk()), kComputed,
       "elevated elevated ok"},
      {"available 127", both(memory({{"system_total_mb", 400}, {"system_available_mb", 127}, {"gateway_rss_mb", 100}}), disk()), kComputed,
       "elevated elevated ok"},
      {"available 128", both(memory({{"system_total_mb", 400}, {"system_available_mb", 128}, {"gateway_rss_mb", 100}}), disk()), kComputed,
       "ok ok ok"},
      {"under 5 percent", both(memory({{"system_total_mb", 100000}, {"system_available_mb", 4999}}), disk()),
       kComputed, "critical critical ok"},
      {"under 15 percent", both(memory({{"system_total_mb", 100000}, {"system_available_mb", 14999}}), disk()),
       kComputed, "elevated elevated ok"},
      {"suspected out of memory", both(memory({{"last_boot_suspected_oom", true}}), disk()), kComputed,
       "critical critical ok"},
      {"unclean boot alone", both(memory({{"last_boot_unclean", true}}), disk()), kComputed,
       "elevated elevated ok"},
      {"total 0", both(memory({{"system_total_mb", 0}, {"system_available_mb", 0}, {"gateway_rss_mb", 0}}), disk()),
       kComputed, "unknown unknown ok"},
      {"available over total", both(memory({{"system_available_mb", 16385}}), disk()), kComputed,
       "unknown unknown ok"},
      {"resident over total", both(memory({{"gateway_rss_mb", 16385}}), disk()), kComputed, "unknown unknown ok"},
      {"swap is not compared", both(memory({{"swap_used_mb", 99999}}), disk()), kComputed, "ok ok ok"},
      {"boot id of 64", both(memory({{"boot_id", std::string(64, 'b')}}), disk()), kComputed, "ok ok ok"},
      {"boot id of 65", both(memory({{"boot_id", std::string(65, 'b')}}), disk()), kComputed, "unknown unknown ok"},
      {"boot id with _", both(memory({{"boot_id", "boot_1"}}), disk()), kComputed, "unknown unknown ok"},
      {"blank boot id", both(memory({{"boot_id", " "}}), disk()), kComputed, "unknown unknown ok"},
      {"a member missing", both(memory({{"last_boot_unclean", nullptr}}), disk()), kComputed, "unknown unknown ok"},
      {"no sample time", both(memory({{"sampled_at", nullptr}}), disk()), kComputed, "unknown unknown ok"},
      {"memory alone", {{"memory", memory()}}, kComputed, "unknown ok unknown"},
      {"memory critical, disk unknown", {{"memory", memory({{"system_available_mb", 10}})}}, kComputed,
       "critical critical unknown"},
      {"disk 1023", both(memory(), disk({{"total_mb", 1023}, {"free_mb", 1000}})), kComputed, "unknown ok unknown"},
      {"disk 10000/300", both(memory(), disk({{"total_mb", 10000}, {"free_mb", 300}})), kComputed,
       "critical ok critical"},
      {"disk 10000/1500", both(memory(), disk({{"total_mb", 10000}, {"free_mb", 1500}})), kComputed,
       "elevated ok elevated"},
      {"disk 100000/5000", both(memory(), disk({{"total_mb", 100000}, {"free_mb", 5000}})), kComputed, "ok ok ok"},
      {"disk free under 256", both(memory(), disk({{"total_mb", 1024}, {"free_mb", 255}})), kComputed,
       "critical ok critical"},
      {"disk free under 512", both(memory(), disk({{"total_mb", 5000}, {"free_mb", 511}})), kComputed,
       "elevated ok elevated"},
      {"free over total", both(memory(), disk({{"free_mb", 512001}})), kComputed, "unknown ok unknown"},
      {"used_percent 100.5", both(memory(), disk({{"used_percent", 100.5}})), kComputed, "unknown ok unknown"},
      {"used_percent -1", both(memory(), disk({{"used_percent", -1}})), kComputed, "unknown ok unknown"},
      {"used_percent 100 and 0 stand", both(memory(), disk({{"used_percent", 100}})), kComputed, "ok ok ok"},
      {"used_percent missing", both(memory(), disk({{"used_percent", nullptr}})), kComputed, "unknown ok unknown"},
  };
  for (const Case& c : cases) {
    const Json s = snapshot_of(c.doc.dump());
    EXPECT_EQ(shape(s), c.shape) << c.name;
    EXPECT_EQ(levels(s), c.levels) << c.name;
    EXPECT_EQ(s["fetched_at"], "2026-03-01T08:15:30.250Z") << c.name;
    if (s["memory"]["pressure"] == "unknown") {
      EXPECT_TRUE(s["memory"]["total_mib"].is_null() && s["memory"]["boot_id"].is_null()) << c.name;
    }
    if (s["disk"]["pressure"] == "unknown") EXPECT_TRUE(s["disk"]["total_gib"].is_null()) << c.name;
  }
}

TEST(SystemPressure, FiguresAreCoarsened) {
  const Json s = snapshot_of(Json{{"memory", memory({{"sampled_at", "2026-03-01T08:15:29.5Z"},
                                                     {"system_total_mb", 8191},
                                                     {"system_available_mb", 4100},
                                                     {"swap_used_mb", 15},
                                                     {"gateway_rss_mb", 33}})},
                                  {"disk", disk({{"total_mb", 2047}, {"free_mb", 1024}, {"used_percent", 49.9}})}}
                                 .dump());
  EXPECT_EQ(s["memory"],
            Json::parse(R"({"pressure":"ok","sampled_at":"2026-03-01T08:15:29.500Z","total_mib":8176,"available_mib":4096,)"
            R"("available_percent":50,"swap_used_mib":0,"gateway_rss_mib":32,"boot_id":"boot-4f2a:1.0+x",)"
            R"("prior_unclean_boot":false,"suspected_oom":false})"));
  // The disk has no sample time of its own: the fetch's stands in.
  EXPECT_EQ(s["disk"], Json::parse(R"({"pressure":"ok","sampled_at":"2026-03-01T08:15:30.250Z","total_gib":1,)"
                                    R"("free_gib":1,"used_percent":49})"));

  // Figures at the top of 64 bits: the shares stay exact.
  const std::uint64_t top = UINT64_MAX;
  const Json big = snapshot_of(
      Json{{"memory", memory({{"system_total_mb", top}, {"system_available_mb", top - 1}, {"gateway_rss_mb", top}})},
           {"disk", disk({{"total_mb", top}, {"free_mb", top / 2}})}}
          .dump());
  EXPECT_EQ(big["memory"]["available_percent"], 99);
  EXPECT_EQ(big["memory"]["total_mib"], top & ~std::uint64_t{15});
  EXPECT_EQ(big["disk"]["used_percent"], 50);
}

TEST(SystemPressure, UnreadableDocumentsFailTheFetch) {
  const std::string good = Json{{"memory", memory()}, {"disk", disk()}}.dump();
  const std::string padded_to_limit = good.substr(0, good.size() - 1) +
                                      std::string(kDashboardStatusMaxBytes - good.size(), ' ') + "}";
  ASSERT_EQ(padded_to_limit.size(), kDashboardStatusMaxBytes);
  EXPECT_EQ(shape(snapshot_of(padded_to_limit)), kComputed) << "exactly the limit is read";

  auto with_memory_text = [&](std::string_view member, std::string_view value) {
    Json m = memory();
    m.erase(std::string(member));
    std::string text = m.dump();
    return R"({"memory":)" + text.substr(0, text.size() - 1) + ",\"" + std::string(member) + "\":" +
           std::string(value) + "}}";
  };
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"65537 bytes", padded_to_limit.substr(0, padded_to_limit.size() - 1) + " }"},
      {"fraction", with_memory_text("system_total_mb", "8192.5")},
      {"exponent", with_memory_text("system_total_mb", "8e3")},
      {"negative", with_memory_text("swap_used_mb", "-1")},
      {"wrong type", with_memory_text("boot_id", "7")},
      {"member twice", with_memory_text("boot_id", R"("a","boot_id":"b")")},
      {"lenient zone", with_memory_text("sampled_at", R"("2026-03-01T08:15:00 UTC")")},
      {"offset without colon", with_memory_text("sampled_at", R"("2026-03-01T08:15:00+0000")")},
      {"impossible date", with_memory_text("sampled_at", R"("2026-02-30T08:15:00Z")")},
      {"trailing text", good + " x"},
      {"not JSON", "<html>"},
      {"memory not an object", R"({"memory":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(snapshot_of(c.body)), kFetchFailed) << c.name;
}

TEST(EvidenceTimestamp, StrictForm) {
  for (const char* good : {"2026-03-01T08:15:00Z", "2026-03-01t08:15:00.5Z", "2026-03-01 08:15:00.123456789-05:30",
                           "2016-12-31T23:59:60Z"}) {
    EXPECT_TRUE(is_evidence_timestamp(good)) << good;
  }
  for (const char* bad : {"2026-03-01T08:15:00", "2026-03-01T08:15:00z", "2026-03-01T08:15:00 Z",
                          "2026-03-01T08:15:00UTC", "2026-03-01T08:15:00.Z", "2026-3-01T08:15:00Z",
                          "2026-03-01T08:15:00+05", "2026-03-01T24:00:00Z", "2026-02-29T00:00:00Z",
                          "2026-03-01T08:15:00Z ", ""}) {
    EXPECT_FALSE(is_evidence_timestamp(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------
// The fetch, against the stand-in's local dashboard on a free port.

// A listener nobody is meant to reach: counts the connections it was offered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/status"; }
  int accepted() {
    int n = 0;
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      ::close(c);
      ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class PressureFetch : public ::testing::Test {
 protected:
  PressureFetch() : env_(fake_.env()), dashboard_(fake_.home(), "local", {{"TOVRIN_FAKE_PRESSURE", "ok"}}) {}

  Json fetch(const std::string& url, bool supported = true) {
    PressureSettings settings;
    settings.supported = supported;
    settings.status_url = url;
    return Json::parse(json::to_text(test::run_sync(get_system_pressure(settings, core::real_clock()))));
  }
  Json fetch_dashboard() { return fetch(dashboard_.url() + "/api/status"); }
  void fault(Json step) {
    ft::set_rules(fake_.home(), Json::array({{{"id", "dashboard"},
                                              {"surface", "http"},
                                              {"match", {{"path", "/api/status"}}},
                                              {"do", std::move(step)}}}));
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer dashboard_;
};

TEST_F(PressureFetch, SwitchOffNeverConnects) {
  SilentListener listener;
  const Json s = fetch(listener.url(), false);
  EXPECT_EQ(shape(s), kUnsupported);
  EXPECT_EQ(listener.accepted(), 0);
  // The same listener with the switch on is reached (and gives up on it).
  const Json on = fetch(listener.url(), true);
  EXPECT_EQ(shape(on), kFetchFailed);
  EXPECT_EQ(listener.accepted(), 1);
}

TEST_F(PressureFetch, NothingListening) {
  std::string url;
  {
    SilentListener closed;
    url = closed.url();
  }
  EXPECT_EQ(shape(fetch(url)), kFetchFailed);
}

TEST_F(PressureFetch, DashboardDocument) {
  const Json s = fetch_dashboard();
  EXPECT_EQ(shape(s), kComputed);
  EXPECT_EQ(levels(s), "ok ok ok");
  EXPECT_EQ(s["memory"]["total_mib"], 16384);
  const auto calls = ft::read_calls(fake_.home(), "http");
  ASSERT_EQ(calls.size(), 1u);
  const Json& request = calls[0]["details"];
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["target"], "/api/status");
  for (const auto& header : request["headers"]) {
    std::string name = header[0].get<std::string>();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(name, "authorization");
  }
}

TEST_F(PressureFetch, FaultsGiveTheFetchFailedShape) {
  for (const char* mode : {"oversized", "fractional", "trailing", "redirect"}) {
    fault({{"dashboard", mode}});
    EXPECT_EQ(shape(fetch_dashboard()), kFetchFailed) << mode;
  }
  fault({{"status", 503}, {"body_json", {{"memory", memory()}}}});
  EXPECT_EQ(shape(fetch_dashboard()), kFetchFailed) << "503";
  fault({{"dashboard", "exact"}});
  EXPECT_EQ(shape(fetch_dashboard()), kComputed) << "65536 bytes";
  // The redirect went to the document itself: it was never followed.
  fault({{"dashboard", "redirect"}});
  const auto before = ft::read_calls(fake_.home(), "http").size();
  (void)fetch_dashboard();
  EXPECT_EQ(ft::read_calls(fake_.home(), "http").size(), before + 1);
}

TEST_F(PressureFetch, SlowDashboardIsNotWaitedFor) {
  // Far past the deadline, so the verdict cannot depend on the machine's
  // speed; the elapsed time only shows the head was not waited for.
  fault({{"dashboard", "slow"}, {"delay", 5}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shape(fetch_dashboard()), kFetchFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PressureFetch, PresetsOfTheStandIn) {
  const struct {
    const char* preset;
    std::string_view shape;
    const char* levels;
  } cases[] = {
      {"memory_critical", kComputed, "critical critical ok"},
      {"disk_critical", kComputed, "critical ok critical"},
      {"stale", kStale, "unknown unknown unknown"},
      {"none", kUnsupported, "unknown unknown unknown"},
  };
  for (const auto& c : cases) {
    ft::PlatformServer server(fake_.home(), "local", {{"TOVRIN_FAKE_PRESSURE", c.preset}});
    const Json s = fetch(server.url() + "/api/status");
    EXPECT_EQ(shape(s), c.shape) << c.preset;
    EXPECT_EQ(levels(s), c.levels) << c.preset;
  }
}

}  // namespace
}  // namespace ombrel::fleet
