#include "voice/wire/voice_frames.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "broker_fixture.hpp"
#include "core/text/encoding.hpp"
#include "support/jpeg_images.hpp"
#include "voice/vision/jpeg_size.hpp"
#include "voice/lifecycle_routes.hpp"

namespace ombrel::voice {
namespace {

// Made once per binary: cjpeg runs a few times only.
struct ScreenFrameImages {
  std::string landscape = test::make_test_jpeg(640, 480);
  std::string portrait_progressive = test::make_test_jpeg(480, 640, true);
  std::string largest = test::make_test_jpeg(1280, 1280);
  std::string tiny = test::make_test_jpeg(1, 1);

  static const ScreenFrameImages& get() {
    static const ScreenFrameImages images;
    return images;
  }
};

std::string data_url_of(std::string_view jpeg) { return std::string(kJpegDataUrlPrefix) + core::base64_encode(jpeg); }

TEST(JpegSize, MeasuresRealImagesAndRefusesEditedHeaders) {
  const auto& img = ScreenFrameImages::get();
  std::string ff_d8_only("\xFF\xD8\xFF\xD9", 4);
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<JpegSize> size;
  };
  const Case cases[] = {
      {"baseline", img.landscape, JpegSize{640, 480}},
      {"progressive (SOF2)", img.portrait_progressive, JpegSize{480, 640}},
      {"one pixel", img.tiny, JpegSize{1, 1}},
      {"extended (SOF1)", test::jpeg_with_frame_marker(img.landscape, 0xC1), JpegSize{640, 480}},
      {"fill bytes before the markers", test::jpeg_with_fill_bytes(img.landscape, 3), JpegSize{640, 480}},
      {"lossless (SOF3)", test::jpeg_with_frame_marker(img.landscape, 0xC3), std::nullopt},
      {"short frame header", test::jpeg_with_short_frame_header(img.landscape), std::nullopt},
      {"no end marker", test::jpeg_without_end_marker(img.landscape), std::nullopt},
      {"no start marker", img.landscape.substr(2), std::nullopt},
      {"start and end only", ff_d8_only, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_jpeg_size(c.bytes), c.size) << c.what;
}

TEST(JpegSize, EveryLengthAndOffsetIsChecked) {
  // SOI, then one segment, then the frame header written out by hand.
  auto with = [](std::string middle) { return std::string("\xFF\xD8", 2) + middle + std::string("\xFF\xD9", 2); };
  const std::string sof = std::string("\xFF\xC0\x00\x11\x08\x00\x20\x00\x30\x03", 10) + std::string(15, '\x01');
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<JpegSize> size;
  };
  const Case cases[] = {
      {"frame header alone", with(sof), JpegSize{48, 32}},
      {"after a restart marker and TEM", with(std::string("\xFF\xD0\xFF\x01", 4) + sof), JpegSize{48, 32}},
      {"after a comment", with(std::string("\xFF\xFE\x00\x04zz", 6) + sof), JpegSize{48, 32}},
      {"frame header of exactly 8 bytes", with(std::string("\xFF\xC2\x00\x08\x08\x00\x02\x00\x03", 9)),
       JpegSize{3, 2}},
      {"segment length below 2", with(std::string("\xFF\xFE\x00\x01", 4) + sof), std::nullopt},
      {"segment longer than the data", with(std::string("\xFF\xFE\xFF\xFF", 4)), std::nullopt},
      {"a byte other than 0xFF where a marker belongs", with(std::string(1, '\0') + sof), std::nullopt},
      {"scan before any frame header", with(std::string("\xFF\xDA\x00\x04zz", 6) + sof), std::nullopt},
      {"a second start marker", with(std::string("\xFF\xD8", 2) + sof), std::nullopt},
      {"restart marker too near the end", std::string("\xFF\xD8\xFF\xD0\xFF\xD9", 6), std::nullopt},
      {"only fill bytes", with(std::string(12, '\xFF')), std::nullopt},
      {"fewer than 4 bytes after a segment", with(std::string("\xFF\xFE\x00\x02\x00", 5)), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_jpeg_size(c.bytes), c.size) << c.what;
}

constexpr std::string_view kScreenSessions = "/api/collection/voice/sessions/";

struct ScreenFramesFixture : test::BrokerFixture {
  http::Router router;
  Admitted call;
  ScreenFramesFixture() {
    register_voice_broker_routes(router, state);
    call = admit(phone);
  }

  http::Reply post(const nlohmann::json& body, std::string content_type = "application/json") {
    return post_text(body.dump(), std::move(content_type));
  }
  http::Reply post_text(std::string body, std::string content_type = "application/json",
                        std::optional<std::string> id = std::nullopt) {
    http::Request request("POST", std::string(kScreenSessions) + id.value_or(call.id) + "/screen");
    request.headers.set("content-type", content_type);
    request.body = std::move(body);
    request.insert_extension(phone);
    return test::run_sync(io, router.handle(request));
  }

  // The "screen_state" events on the ring, in order: their "active".
  std::vector<bool> screen_states() {
    std::vector<bool> out;
    for (const auto& entry : call.session->state.events) {
      if (entry.get()["event"]["type"] == "screen_state") out.push_back(entry.get()["event"]["active"].get<bool>());
    }
    return out;
  }
  VoiceFrames frames() {
    std::lock_guard lock(call.session->frame_lock);
    return call.session->frames;
  }
};

nlohmann::json frame_of(std::string_view jpeg, std::uint32_t width, std::uint32_t height) {
  return {{"data_url", data_url_of(jpeg)}, {"width", width}, {"height", height}, {"age_ms", 0}};
}

nlohmann::json update_of(std::uint64_t sequence, nlohmann::json frame, bool still = false) {
  return {{"sequence", sequence}, {"frame", std::move(frame)}, {"still", still}};
}

std::string error_of(const http::Reply& reply) {
  return reply.buffered_body().empty() ? "" : nlohmann::json::parse(reply.buffered_body())["error"].get<std::string>();
}

TEST(VoiceScreenFrames, FrameChecksInTheirOrder) {
  const auto& img = ScreenFrameImages::get();
  const nlohmann::json good = frame_of(img.landscape, 640, 480);
  auto edited = [&](const char* key, nlohmann::json value) {
    nlohmann::json frame = good;
    frame[key] = std::move(value);
    return frame;
  };
  const std::string invalid = "Invalid or stale screen frame";
  struct Case {
    const char* what;
    nlohmann::json frame;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"age of 8000 ms", edited("age_ms", 8000), 204, ""},
      {"age of 8001 ms", edited("age_ms", 8001), 400, invalid},
      {"camera source", edited("source", "camera"), 204, ""},
      {"unknown source", edited("source", "window"), 400, invalid},
      {"1280 by 1280", frame_of(img.largest, 1280, 1280), 204, ""},
      {"width 0", edited("width", 0), 400, invalid},
      {"width 1281", edited("width", 1281), 400, invalid},
      {"height 1281", edited("height", 1281), 400, invalid},
      {"one pixel", frame_of(img.tiny, 1, 1), 204, ""},
      {"data URL over 700,000 bytes, before its prefix is looked at",
       edited("data_url", "data:image/png;" + std::string(700'000, 'A')), 400, invalid},
      {"PNG", edited("data_url", "data:image/png;base64,iVBORw0KGgo="), 400, "Screen frame must be JPEG"},
      {"Base64 that does not decode", edited("data_url", std::string(kJpegDataUrlPrefix) + "/9j/4A*"), 400,
       "Invalid screen image"},
      {"Base64 without padding", edited("data_url", data_url_of(img.landscape.substr(1)).substr(0, 30)), 400,
       "Invalid screen image"},
      {"stated size the other way round", frame_of(img.landscape, 480, 640), 400,
       "Screen image dimensions do not match"},
      {"progressive, measured", frame_of(img.portrait_progressive, 480, 640), 204, ""},
      {"lossless header", frame_of(test::jpeg_with_frame_marker(img.landscape, 0xC3), 640, 480), 400,
       "Screen image dimensions do not match"},
  };
  ScreenFramesFixture f;
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    auto reply = f.post(update_of(++sequence, c.frame));
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(error_of(reply), c.error) << c.what;
  }
}

TEST(VoiceScreenFrames, SequenceOrdersUpdatesAndARefusalKeepsIt) {
  const auto& img = ScreenFrameImages::get();
  ScreenFramesFixture f;
  const auto frame = frame_of(img.landscape, 640, 480);
  EXPECT_EQ(error_of(f.post(update_of(0, frame))), "Stale screen update");
  EXPECT_EQ(f.post(update_of(1, frame)).status, 204);
  auto again = f.post(update_of(1, frame));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of(again), "Stale screen update");
  // A stale sequence is refused before the frame is judged.
  EXPECT_EQ(error_of(f.post(update_of(1, frame_of(img.landscape, 1, 1)))), "Stale screen update");
  EXPECT_EQ(f.post(update_of(3, frame)).status, 204);
  // A refused frame leaves the sequence, so the client resends it corrected.
  EXPECT_EQ(f.post(update_of(5, frame_of(img.landscape, 480, 640))).status, 400);
  EXPECT_EQ(f.frames().frame_sequence, 3u);
  EXPECT_EQ(f.post(update_of(5, frame)).status, 204);
  EXPECT_EQ(f.frames().frame_sequence, 5u);
}

TEST(VoiceScreenFrames, LiveSharingIsAnnouncedAndPhotosAreKeptApart) {
  const auto& img = ScreenFrameImages::get();
  ScreenFramesFixture f;
  nlohmann::json live = frame_of(img.landscape, 640, 480);
  live["age_ms"] = 1500;
  live["source"] = "screen";
  const auto photo = frame_of(img.portrait_progressive, 480, 640);

  EXPECT_EQ(f.post(update_of(1, live)).status, 204);
  EXPECT_EQ(f.screen_states(), std::vector<bool>{true});
  EXPECT_EQ(f.post(update_of(2, live)).status, 204);
  EXPECT_EQ(f.post(update_of(3, photo, true)).status, 204);
  EXPECT_EQ(f.screen_states(), std::vector<bool>{true});

  VoiceFrames stored = f.frames();
  ASSERT_TRUE(stored.live_frame && stored.photo_frame);
  EXPECT_EQ(stored.live_frame->data_url, live["data_url"].get<std::string>());
  EXPECT_EQ(stored.live_frame->source, "screen");
  EXPECT_EQ(stored.live_frame->captured_at, f.clock.mono_now() - std::chrono::milliseconds(1500));
  EXPECT_EQ(stored.photo_frame->width, 480u);
  EXPECT_EQ(stored.photo_frame->captured_at, f.clock.mono_now());

  // A still update without a frame drops the photo and says nothing.
  EXPECT_EQ(f.post({{"sequence", 4}, {"still", true}}).status, 204);
  EXPECT_FALSE(f.frames().photo_frame);
  EXPECT_TRUE(f.frames().live_frame);
  // Live sharing stops once; a second stop has nothing to announce.
  EXPECT_EQ(f.post({{"sequence", 5}, {"frame", nullptr}}).status, 204);
  EXPECT_EQ(f.post({{"sequence", 6}}).status, 204);
  EXPECT_EQ(f.screen_states(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(f.frames().live_frame);
}

TEST(VoiceScreenFrames, RefusalsBeforeTheFrameLock) {
  const auto& img = ScreenFrameImages::get();
  ScreenFramesFixture f;
  const auto frame = frame_of(img.landscape, 640, 480);
  struct Case {
    const char* what;
    std::string body;
    std::string content_type;
  };
  const Case cases[] = {
      {"another key", update_of(1, frame).dump().insert(1, R"("extra":1,)"), "application/json"},
      {"a frame key too many", update_of(1, frame).dump().insert(10, R"("x":1,)"), "application/json"},
      {"no sequence", nlohmann::json{{"frame", frame}}.dump(), "application/json"},
      {"negative sequence", R"({"sequence":-1})", "application/json"},
      {"not JSON", "sequence=1", "application/json"},
      {"not declared as JSON", update_of(1, frame).dump(), "text/plain"},
  };
  for (const Case& c : cases) {
    auto reply = f.post_text(c.body, c.content_type);
    EXPECT_EQ(reply.status, 400) << c.what;
    EXPECT_TRUE(reply.buffered_body().empty()) << c.what;
  }
  // The guard answers first, bare.
  auto unknown = f.post_text("not json", "application/json", core::uuid_v4());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.buffered_body().empty());

  // A call that was reset refuses frames as ended, and the frames are gone.
  EXPECT_EQ(f.post(update_of(1, frame)).status, 204);
  reset_voice_call_state(*f.call.session);
  auto ended = f.post(update_of(2, frame));
  EXPECT_EQ(ended.status, 410);
  EXPECT_EQ(error_of(ended), "Voice session has ended");
  EXPECT_FALSE(f.frames().live_frame);
  EXPECT_EQ(f.frames().frame_sequence, 1u);
}

}  // namespace
}  // namespace ombrel::voice
