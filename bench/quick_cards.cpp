// The quick answers' own work beside what it is built on, timed alternately
// in one run (bench/common.hpp's PairTimes):
//
//   BM_QuickCardBuild    10,000 worker cards of every kind (texts to clean,
//                        numbers as texts, links to normalise, invalid
//                        elements to skip) built straight from their JSON
//                        texts, beside reading the same texts into values
//                        alone. Target: at most 1.5x.
//   BM_QuickVoiceAnswer  quick_voice_answer with a worker that answers at
//                        once, on a 10 MB store (request with the chat's
//                        history, the stored answer saved synchronously,
//                        the transcript event), beside save_store of that
//                        store alone. Target: at most 1.3x.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "calls/voice_quick_answer.hpp"
#include "store/store_writes.hpp"
#include "common.hpp"
#include "core/service_context.hpp"
#include "json/codec.hpp"
#include "store/persist/save.hpp"
#include "synthetic_store.hpp"
#include "voice/quick/quick_card.hpp"

namespace {

using namespace ombrel;
using bench::PairTimes;
using bench::time_ms;
using Json = nlohmann::json;

std::string worker_card(int i) {
  const std::string n = std::to_string(i);
  switch (i % 5) {
    case 0:
      return R"({"kind":"list","title":"Shopping list )" + n +
             R"(","summary":"Things\tto buy\r\nthis week","items":[{"title":"Milk","detail":"2 litres"},)"
             R"({"detail":"no title"},{"title":"Bread"},{"title":"Apples","detail":"six, green"},"x"],)"
             R"("sources":[{"url":" HTTPS://SHOP.EXAMPLE/list?id=)" + n + R"( "},{"url":"ftp://x.example/"}]})";
    case 1:
      return R"({"kind":"facts","title":"The Moon )" + n +
             R"(","facts":[{"label":"Distance","value":"384,400 km"},{"label":"Diameter","value":"3,474 km"},)"
             R"({"label":"Gravity"},{"label":"Day","value":"29.5 Earth days"}]})";
    case 2:
      return R"({"kind":"sports","title":"Cup final )" + n +
             R"(","sports":{"status":"live","league":"League","when":"Tonight 8 PM","venue":"Stadium",)"
             R"("teams":[{"name":"Lions","short":"LIO","score":3,"record":"10-2","home":true,"color":"#A1B2C3"},)"
             R"({"name":"Bears","score":"2-1","color":"#12345"}]},)"
             R"("sources":[{"url":"https://sports.example/match/)" + n + R"(","title":"Match page"}]})";
    case 3:
      return R"({"kind":"weather","title":"Weather in Lyon )" + n +
             R"(","weather":{"location":"Lyon","unit":"C","now":{"temp":"21.46","condition":"Sunny","icon":"sun"},)"
             R"("high":24.04,"low":"12.5","days":[{"label":"Mon","high":25,"low":13,"icon":"partly"},)"
             R"({"label":"Tue","high":"22.5","low":11,"icon":"rain","condition":"Showers"},{"high":1},)"
             R"({"label":"Wed","high":9999.96,"low":-0.04,"icon":"Storm"}]}})";
    default:
      return R"({"kind":"summary","title":"  A short answer )" + n +
             R"(  ","subtitle":"From the web","summary":"A summary of a few sentences that the card shows )"
             R"(beside what is spoken, with a line feed\nand a tab\there.",)"
             R"("sources":[{"url":"https://a.example/"},{"url":"https://b.example/x"},{"url":"javascript:x"}]})";
  }
}

void BM_QuickCardBuild(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 10'000; ++i) texts.push_back(worker_card(i));
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      for (const auto& text : texts) {
        auto card = voice::build_quick_card(text);
        benchmark::DoNotOptimize(card);
      }
    }));
    times.reference_ms.push_back(time_ms([&] {
      for (const auto& text : texts) {
        auto value = json::parse(text);
        benchmark::DoNotOptimize(value);
      }
    }));
  }
  times.report(state);
}
BENCHMARK(BM_QuickCardBuild)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_QuickVoiceAnswer(benchmark::State& state) {
  const std::string folder = bench::temp_folder("ombrel-quick-answer");
  auto service = std::make_shared<store::StoreService>(core::real_service_context(nullptr, 1), store::make_store_handle(bench::synthetic_store(10)),
                                                       folder + "/store.json");
  voice::VoiceSession::Init init;
  init.id = "bench-call";
  init.owner.sub = "op";
  init.binding = {"target", "kivo", "Kivo", "Target", "chat"};
  init.store = service->store();
  auto call = std::make_shared<voice::VoiceSession>(std::move(init), core::real_clock());
  calls::CallsRoom room;
  room.clock = &core::real_clock();
  room.diag = &core::process_diag_output();
  room.send.clock = &core::real_clock();
  room.committer = service->committer();
  room.quick_worker.ask = [](std::string, Json,
                       std::chrono::steady_clock::duration) -> boost::asio::awaitable<std::optional<std::string>> {
    co_return std::string(R"({"card_ref":"ab12","kind":"answer","speech":"It is sunny and 21 degrees."})");
  };
  bench::IoThread io;
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      auto answer = io.run(calls::quick_voice_answer(room, "what is the weather", std::nullopt, *call));
      if (!answer) state.SkipWithError("no answer");
    }));
    times.reference_ms.push_back(time_ms([&] {
      auto saved = io.run([&]() -> boost::asio::awaitable<bool> {
        auto locked = co_await service->store()->read();
        co_return static_cast<bool>(store::save_store(*service, *locked));
      }());
      if (!saved) state.SkipWithError("save failed");
    }));
  }
  times.report(state);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_QuickVoiceAnswer)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
