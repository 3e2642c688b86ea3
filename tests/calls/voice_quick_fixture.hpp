#pragma once

// A call for the quick-answer and card tests: a store service over a temp
// folder (so saves really write, and the file seam can fail them) holding
// agent "kivo" and its chat "s", a call bound to that chat, and a scripted
// quick worker that records every request and answers from a queue.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "calls/voice_quick_answer.hpp"
#include "json/writer.hpp"
#include "store/app_store.hpp"
#include "store/logs/run_events.hpp"
#include "store/service.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "support/voice_call.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace ombrel::test {

struct ScriptedQuickWorker {
  std::vector<nlohmann::json> requests;
  std::deque<std::optional<nlohmann::json>> replies;
  bool sees_images = true;
  int vision_probes = 0;
  // Runs while the request is out, with no store lock held by the caller.
  std::function<void()> while_asked;
};

class VoiceQuickFixture {
 public:
  VoiceQuickFixture() {
    store::AppStore app = store::default_app_store();
    app.agents["kivo"].id = "kivo";
    app.agents["kivo"].name = "Kivo";
    auto& chat = app.sessions["s"];
    chat.id = "s";
    chat.name = "Chat";
    chat.agent_id = "kivo";
    chat.updated_at = core::DateTime::from_time_point(std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)));
    handle = store::make_store_handle(std::move(app));
    service = ombrel::test::make_store_service(handle, (dir.path() / "store.json").string(),
                                                    ombrel::test::make_run_event_registry());
    auto init = voice_call_init("owner");
    init.store = handle;
    call = std::make_shared<voice::VoiceSession>(std::move(init), core::real_clock());
    room.committer = service->committer();
    room.live_voice_feature = true;
    room.clock = &core::real_clock();
    room.diag = &ombrel::core::process_diag_output();
    auto worker = scripted;
    room.quick_worker.ask = [worker](std::string, nlohmann::json request,
                               std::chrono::steady_clock::duration) -> boost::asio::awaitable<std::optional<std::string>> {
      worker->requests.push_back(std::move(request));
      if (worker->while_asked) worker->while_asked();
      if (worker->replies.empty()) co_return std::nullopt;
      auto reply = std::move(worker->replies.front());
      worker->replies.pop_front();
      if (!reply) co_return std::nullopt;
      co_return json::dump(*reply);
    };
    room.quick_worker.sees_images = [worker](std::string, std::string, std::string) -> boost::asio::awaitable<bool> {
      ++worker->vision_probes;
      co_return worker->sees_images;
    };
  }

  // The store while no coroutine holds it.
  store::AppStore& app() {
    auto ref = handle->try_write(store::StoreWriteKey{});
    if (!ref) throw std::logic_error("store is locked");
    return **ref;
  }

  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const auto& e : call->state.events) out.push_back(e->at("event"));
    return out;
  }

  std::optional<calls::QuickVoiceAnswer> answer(std::string text,
                                                std::optional<records::Message> handoff = std::nullopt) {
    return run_sync(io, calls::quick_voice_answer(room, std::move(text), std::move(handoff), *call));
  }

  TempDir dir;
  store::StoreHandle handle;
  std::shared_ptr<store::StoreService> service;
  std::shared_ptr<voice::VoiceSession> call;
  std::shared_ptr<ScriptedQuickWorker> scripted = std::make_shared<ScriptedQuickWorker>();
  calls::CallsRoom room;
  boost::asio::io_context io;
};

}  // namespace ombrel::test
