// What a call's client posts: frames and transcript lines.
//   BM_ScreenFramePost  POST .../screen of a 699,999-byte data URL (a real
//                       JPEG padded with comment segments: the largest the
//                       route takes, 700,000 bytes being one short of a
//                       whole Base64 group) through the router, beside
//                       reading the same body into its record and decoding
//                       its Base64 alone, alternating on the same thread:
//                       target at most 1.3x.
//   BM_TranscriptLineStored  POST .../transcript of one line of a direct
//                       call through the router until the call's worker has
//                       stored it in the bound chat of a 10 MB store (durable),
//                       beside store::save_store of that store alone,
//                       alternating: target at most 1.2x.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "calls/voice_handoff.hpp"
#include "store/store_writes.hpp"
#include "api/settings/voice_settings.hpp"
#include "common.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "http/routing/router.hpp"
#include "json/body.hpp"
#include "store/persist/save.hpp"
#include "store/service.hpp"
#include "synthetic_store.hpp"
#include "voice/direct/direct_call_handle.hpp"
#include "support/fake_voice_call_handle.hpp"
#include "support/jpeg_images.hpp"
#include "support/voice_call.hpp"
#include "voice/broker/broker_state.hpp"
#include "voice/lifecycle_routes.hpp"
#include "voice/wire/voice_frames.hpp"
#include "support/store_service.hpp"
#include "support/service_context.hpp"

namespace ombrel::bench {
namespace {

namespace asio = boost::asio;

records::AuthSession frame_caller() {
  records::AuthSession caller;
  caller.provider = "mobile-pairing";
  caller.sub = "mobile:frames";
  caller.expires_at = core::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::hours(1));
  return caller;
}

asio::awaitable<std::string> register_frame_call(std::shared_ptr<voice::VoiceBrokerState> broker) {
  auto reserved = co_await voice::reserve_voice_call(broker, frame_caller(), {}, false);
  if (!reserved) std::abort();
  const std::string id = core::uuid_v4();
  auto init = test::voice_call_init(frame_caller().sub);
  init.id = id;
  init.owner = frame_caller();
  co_await voice::register_voice_call(broker, std::move(*reserved), id,
                                      std::make_shared<voice::VoiceSession>(std::move(init), core::real_clock()),
                                      std::make_shared<test::FakeVoiceCallHandle>());
  co_return id;
}

// The body of update `sequence`: the sequence has a fixed width, so each
// next body differs in those digits only.
std::string frame_body(const std::string& data_url, std::uint64_t sequence) {
  return nlohmann::json{{"sequence", sequence},
                        {"frame", {{"data_url", data_url}, {"width", 1280}, {"height", 720}, {"age_ms", 20}}}}
      .dump();
}

std::shared_ptr<voice::VoiceBrokerState> inputs_broker() {
  voice::VoiceBrokerSettings settings;
  settings.voice = api::read_voice_settings([](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "OM_GPT_LIVE_VOICE_ENABLED") return "true";
    if (std::string_view(name) == "OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES") return "1";
    return std::nullopt;
  });
  return std::make_shared<voice::VoiceBrokerState>(std::move(settings), ombrel::test::service_context_on(ombrel::core::real_clock()));
}

void BM_ScreenFramePost(benchmark::State& state) {
  auto broker = inputs_broker();
  IoThread io;
  const std::string id = io.run(register_frame_call(broker));
  http::Router router;
  voice::register_voice_broker_routes(router, broker);
  const std::string target = "/api/collection/voice/sessions/" + id + "/screen";

  const std::string picture = test::make_test_jpeg(1280, 720);
  if (picture.size() + 8 > 524'982) std::abort();
  const std::string jpeg = test::jpeg_padded_to(picture, 524'982);
  const std::string data_url = std::string(voice::kJpegDataUrlPrefix) + core::base64_encode(jpeg);
  if (data_url.size() != 699'999) std::abort();
  std::uint64_t sequence = 1'000'000'000'000;
  PairTimes times;
  for (auto _ : state) {
    http::Request request("POST", target);
    request.headers.set("content-type", "application/json");
    request.body = frame_body(data_url, ++sequence);
    request.insert_extension(frame_caller());
    times.subject_ms.push_back(time_ms([&] {
      io.run([&]() -> asio::awaitable<int> {
        http::Reply reply = co_await router.handle(request);
        if (reply.status != 204) std::abort();
        co_return 0;
      }());
    }));
    const std::string body = frame_body(data_url, sequence);
    times.reference_ms.push_back(time_ms([&] {
      io.run([&]() -> asio::awaitable<int> {
        auto update = json::read_json_body<voice::ScreenUpdate>("application/json", body);
        if (!update || !update->frame) std::abort();
        auto image = core::base64_decode(
            std::string_view(update->frame->data_url).substr(voice::kJpegDataUrlPrefix.size()));
        if (!image || image->size() != jpeg.size()) std::abort();
        co_return 0;
      }());
    }));
  }
  times.report(state);
}
BENCHMARK(BM_ScreenFramePost)->Iterations(200)->Unit(benchmark::kMillisecond);

// A direct call bound to the store's chat "target", its worker draining the
// queue: the call id and its session.
struct TranscriptCall {
  std::string id = core::uuid_v4();
  std::shared_ptr<voice::VoiceSession> session;
};

asio::awaitable<TranscriptCall> start_transcript_call(std::shared_ptr<voice::VoiceBrokerState> broker,
                                                      store::StoreServicePtr service) {
  TranscriptCall out;
  auto reserved = co_await voice::reserve_voice_call(broker, frame_caller(), {}, false);
  if (!reserved) std::abort();
  auto init = test::voice_call_init(frame_caller().sub, "target", "kivo");
  init.id = out.id;
  init.owner = frame_caller();
  out.session = std::make_shared<voice::VoiceSession>(std::move(init), core::real_clock());
  auto call = voice::new_direct_voice_call(voice::VoiceProvider::gemini, "Kore", "i", "p", std::nullopt, core::real_clock());
  calls::CallsRoom room;
  room.clock = &core::real_clock();
  room.diag = &core::process_diag_output();
  room.send.clock = &core::real_clock();
  room.sessions.committer = service->committer();
  room.sessions.clock = &core::real_clock();
  room.live_voice_feature = true;
  asio::co_spawn(co_await asio::this_coro::executor,
                 calls::run_voice_handoff_queue(room, out.session, call->take_receiver()), asio::detached);
  co_await voice::register_voice_call(broker, std::move(*reserved), out.id, out.session,
                                      std::make_shared<voice::DirectCallHandle>(call, core::real_clock()));
  co_return out;
}

void BM_TranscriptLineStored(benchmark::State& state) {
  auto broker = inputs_broker();
  const std::string dir = temp_folder("ombrel-bench-transcript");
  auto service = ombrel::test::make_store_service(store::make_store_handle(synthetic_store(10)),
                                                       dir + "/store.json");
  IoThread io;
  const TranscriptCall call = io.run(start_transcript_call(broker, service));
  http::Router router;
  voice::register_voice_broker_routes(router, broker);
  const std::string target = "/api/collection/voice/sessions/" + call.id + "/transcript";
  std::uint64_t line = 0;
  PairTimes times;
  for (auto _ : state) {
    http::Request request("POST", target);
    request.headers.set("content-type", "application/json");
    request.body = nlohmann::json{{"role", "user"}, {"text", "Line " + std::to_string(++line) + " of the call"}}.dump();
    request.insert_extension(frame_caller());
    times.subject_ms.push_back(time_ms([&] {
      io.run([&]() -> asio::awaitable<int> {
        const std::uint64_t before = call.session->state.sequence;
        http::Reply reply = co_await router.handle(request);
        if (reply.status != 204) std::abort();
        // Stored once the worker announces the line.
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (;;) {
          {
            auto guard = co_await call.session->state_lock.lock();
            if (call.session->state.sequence != before) break;
          }
          pause.expires_after(std::chrono::microseconds(50));
          co_await pause.async_wait(asio::use_awaitable);
        }
        co_return 0;
      }());
    }));
    times.reference_ms.push_back(time_ms([&] {
      io.run([&]() -> asio::awaitable<int> {
        auto locked = co_await service->store()->read();
        if (!store::save_store(*service, *locked)) std::abort();
        co_return 0;
      }());
    }));
  }
  times.report(state);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_TranscriptLineStored)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ombrel::bench

BENCHMARK_MAIN();
