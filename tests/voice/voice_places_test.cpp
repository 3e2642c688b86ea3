#include "voice/voice_places.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "support/async.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/voice_call.hpp"
#include "support/wait.hpp"

namespace ombrel::voice {
namespace {

using Json = nlohmann::json;

VoicePlaces::Fetch pooled() { return VoicePlaces::fetch_on(core::default_blocking_pool()); }

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The reverse-geocoding stand-in (tests/fakes/providers/nominatim.py).
class NominatimFake {
 public:
  NominatimFake() {
    set(Json::object());
    process_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{(std::filesystem::path(test::source_dir()) / "tests/fakes/providers/nominatim.py")
                                     .string(),
                                 "--control", (dir_.path() / "control.json").string(), "--log",
                                 (dir_.path() / "calls.jsonl").string(), "--ready-file",
                                 (dir_.path() / "ready.json").string(), "--lifetime", "300"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}});
    test::wait_or_throw([&] { return std::filesystem::exists(dir_.path() / "ready.json"); }, "nominatim fake");
    url_ = Json::parse(read_text(dir_.path() / "ready.json")).at("url").get<std::string>();
  }
  const std::string& url() const { return url_; }
  void set(const Json& control) const { dir_.write("control.json", control.dump()); }
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::istringstream in(read_text(dir_.path() / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<test::ChildProcess> process_;
  std::string url_;
};

std::optional<std::string> place_of(VoiceSession& call) {
  auto place = read_voice_location(call);
  return place ? place->place_name : std::nullopt;
}

TEST(VoicePlaces, StoredLocationsAreValidAndRoundedHalfAwayFromZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    VoiceLocation in;
    std::optional<VoiceLocation> stored;
  };
  const Case cases[] = {
      {{90, -180}, VoiceLocation{90, -180}},
      {{90.001, 0}, std::nullopt},
      {{0, 180.5}, std::nullopt},
      {{nan, 0}, std::nullopt},
      {{0, inf}, std::nullopt},
      {{12.345, -12.345}, VoiceLocation{12.35, -12.35}},
      {{1.005, 0.004}, VoiceLocation{1.0, 0.0}},
  };
  boost::asio::io_context io;
  VoicePlaces places(std::nullopt, io.get_executor(), pooled());
  for (const auto& c : cases) {
    auto call = test::make_voice_call("alice");
    EXPECT_FALSE(places.set_voice_location(call, c.in)) << "no service: no lookup";
    auto place = read_voice_location(*call);
    EXPECT_EQ(place ? place->location : std::nullopt, c.stored) << c.in.lat << "," << c.in.lon;
  }
  auto call = test::make_voice_call("alice");
  places.set_voice_location(call, std::nullopt);
  EXPECT_FALSE(read_voice_location(*call));
}

TEST(VoicePlaces, CacheKeysRoundToTheNearestCell) {
  const std::tuple<double, double, std::int64_t, std::int64_t> keys[] = {
      {0.28, 0.29, 28, 29}, {-0.29, -0.28, -29, -28}, {52.4, 0.26, 5240, 26}, {-0.0, 90, 0, 9000}};
  for (const auto& [lat, lon, klat, klon] : keys) {
    EXPECT_EQ(place_cache_key(lat, lon), std::make_pair(klat, klon)) << lat << "," << lon;
  }
}

TEST(VoicePlaces, NamesFromAddresses) {
  const std::string long_town = std::string(59, 't') + "\xc3\xa9" + "x";
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {{{"address", {{"town", "Ely"}, {"county", "Cambridgeshire"}, {"state", "England"}}}}, "Ely, England"},
      {{{"address", {{"city", "Singapore"}, {"state", "Singapore"}}}}, "Singapore"},
      {{{"address", {{"country", "France"}}}}, std::nullopt},
      {{{"address", {{"village", " Tiny\tPlace "}, {"country", "Wales"}}}}, "Tiny Place, Wales"},
      {{{"address", {{"city", 5}, {"county", "Kent"}}}}, "Kent"},
      {{{"address", {{"town", long_town}}}}, std::string(59, 't')},
      {{{"address", "Ely"}}, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& [reply, name] : cases) EXPECT_EQ(place_name_of(reply), name) << reply.dump();
}

TEST(VoicePlaces, LooksUpThroughTheServiceAndCachesPerCell) {
  NominatimFake fake;
  fake.set({{"address", {{"town", "Ely"}, {"county", "Cambridgeshire"}, {"state", "England"}}}});
  test::ContextThread worker;
  VoicePlaces places(fake.url() + "/", worker.executor(), pooled());
  auto call = test::make_voice_call("alice");

  EXPECT_TRUE(places.set_voice_location(call, VoiceLocation{52.4, 0.2600001}));
  test::wait_or_throw([&] { return place_of(*call).has_value(); }, "a place name");
  EXPECT_EQ(place_of(*call), "Ely, England");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], "/reverse");
  const Json query = Json::array({Json::array({"lat", "52.4"}), Json::array({"lon", "0.26"}), Json::array({"zoom", "10"}),
                                  Json::array({"format", "jsonv2"})});
  EXPECT_EQ(calls[0]["query"], query);
  EXPECT_EQ(calls[0]["headers"]["user-agent"], "Tovrin-Ombrel-voice/1.0");

  // The same rounded position with a name known: nothing to do.
  EXPECT_FALSE(places.set_voice_location(call, VoiceLocation{52.401, 0.26}));
  // A second call there is named from the cache.
  auto other = test::make_voice_call("bob");
  EXPECT_TRUE(places.set_voice_location(other, VoiceLocation{52.4, 0.26}));
  test::wait_or_throw([&] { return place_of(*other).has_value(); }, "a cached place name");
  EXPECT_EQ(place_of(*other), "Ely, England");
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(VoicePlaces, FailedLookupsNameNothingAndAreNotCached) {
  NominatimFake fake;
  test::ContextThread worker;
  VoicePlaces places(fake.url(), worker.executor(), pooled());
  auto call = test::make_voice_call("alice");
  struct Case {
    const char* what;
    Json control;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"no locality", {{"address", {{"country", "France"}}}}, std::nullopt},
      {"not JSON", {{"raw", "<html>busy</html>"}}, std::nullopt},
      {"an error status with an address", {{"status", 500}, {"address", {{"city", "Oslo"}}}}, "Oslo"},
  };
  for (const auto& c : cases) {
    fake.set(c.control);
    const double lat = 10.0 + static_cast<double>(&c - cases);
    {
      std::lock_guard lock(call->location_lock);
      call->place = {VoiceLocation{lat, 5}, std::nullopt};
    }
    worker.spawn(places.reverse_geocode_location(call, lat, 5)).get();
    EXPECT_EQ(place_of(*call), c.name) << c.what;
    EXPECT_EQ(places.cached(lat, 5), c.name) << c.what;
  }
  // Without a name the same position is looked up again.
  fake.set({{"address", {{"country", "France"}}}});
  const auto before = fake.calls().size();
  EXPECT_TRUE(places.set_voice_location(call, VoiceLocation{10, 5}));
  test::wait_or_throw([&] { return fake.calls().size() == before + 1; }, "a second request");
}

TEST(VoicePlaces, ALateNameDoesNotOverwriteANewerPosition) {
  NominatimFake fake;
  fake.set({{"address", {{"city", "Paris"}}}});
  test::ContextThread worker;
  VoicePlaces places(fake.url(), worker.executor(), pooled());
  auto call = test::make_voice_call("alice");
  {
    std::lock_guard lock(call->location_lock);
    call->place = {VoiceLocation{51.5, -0.12}, std::nullopt};  // moved on already
  }
  worker.spawn(places.reverse_geocode_location(call, 48.86, 2.35)).get();
  EXPECT_EQ(place_of(*call), std::nullopt);
  EXPECT_EQ(places.cached(48.86, 2.35), "Paris") << "cached for its own cell";

  // A session that is gone is left alone.
  std::weak_ptr<VoiceSession> gone = test::make_voice_call("bob");
  worker.spawn(places.reverse_geocode_location(gone, 48.86, 2.35)).get();
}

TEST(VoicePlaces, ASlowServiceIsGivenUpAfterFourSeconds) {
  NominatimFake fake;
  fake.set({{"delay", 8}, {"address", {{"city", "Late"}}}});
  test::ContextThread worker;
  VoicePlaces places(fake.url(), worker.executor(), pooled());
  auto call = test::make_voice_call("alice");
  {
    std::lock_guard lock(call->location_lock);
    call->place = {VoiceLocation{1, 1}, std::nullopt};
  }
  worker.spawn(places.reverse_geocode_location(call, 1, 1)).get();
  EXPECT_EQ(place_of(*call), std::nullopt);
  EXPECT_EQ(places.cached(1, 1), std::nullopt);
}

}  // namespace
}  // namespace ombrel::voice
