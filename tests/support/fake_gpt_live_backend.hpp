#pragma once

// A GPT-Live backend for the ChatGPT voice start's tests: it records how far
// its start got as the test chooses, then fails or hands out a call (whose
// activity and event queue the test sets), optionally after a delay on an
// injected clock; account-status calls are counted and can fail.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time/clock.hpp"
#include "support/fake_voice_call_handle.hpp"
#include "voice/gpt_live/gpt_live_backend.hpp"

namespace ombrel::test {

class FakeGptLiveBackend final : public voice::GptLiveBackend {
 public:
  explicit FakeGptLiveBackend(core::Clock& clock) : clock_(clock) {}

  // The start: writes `progress_code`, waits `start_delay` (none: no wait),
  // then fails when `fail_start`, else starts a call.
  std::uint8_t progress_code = 6;
  core::Clock::Duration start_delay{};
  bool fail_start = false;
  // The started call: active or not, with an event queue or none.
  bool call_active = true;
  bool call_has_queue = true;
  std::string sdp_answer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=answer\r\n";

  // The account status: the next `account_failures` calls fail; each waits
  // `account_delay` first.
  nlohmann::json account = {{"plan", "plus"}};
  int account_failures = 0;
  core::Clock::Duration account_delay{};

  std::atomic<int> starts{0};
  std::atomic<int> account_calls{0};

  struct Started {
    voice::GptLiveStartArgs args;
    std::optional<voice::GptLiveSessionSetup> setup;
    std::shared_ptr<FakeVoiceCallHandle> handle;
    // The call's event queue as the backend made it (the start takes it
    // from the handle): what the test sends the call's items through.
    std::shared_ptr<voice::VoiceQueue> queue;
  };
  std::vector<Started> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

  boost::asio::awaitable<std::expected<voice::GptLiveStarted, std::string>> start(
      voice::GptLiveStartArgs args) override {
    return launch(std::move(args), std::nullopt);
  }
  boost::asio::awaitable<std::expected<voice::GptLiveStarted, std::string>> start_with_session(
      voice::GptLiveStartArgs args, voice::GptLiveSessionSetup setup) override {
    return launch(std::move(args), std::move(setup));
  }
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> account_status() override {
    ++account_calls;
    if (account_delay.count() > 0) co_await clock_.sleep_for(account_delay);
    if (account_failures > 0) {
      --account_failures;
      co_return std::unexpected(std::string("account status refused"));
    }
    co_return account;
  }

 private:
  boost::asio::awaitable<std::expected<voice::GptLiveStarted, std::string>> launch(
      voice::GptLiveStartArgs args, std::optional<voice::GptLiveSessionSetup> setup) {
    ++starts;
    args.progress->store(progress_code);
    if (start_delay.count() > 0) co_await clock_.sleep_for(start_delay);
    if (fail_start) co_return std::unexpected(std::string("start failed"));
    auto handle = std::make_shared<FakeVoiceCallHandle>();
    handle->active = call_active;
    if (!call_has_queue) handle->queue = nullptr;
    {
      std::lock_guard lock(mutex_);
      started_.push_back({args, setup, handle, handle->queue});
    }
    co_return voice::GptLiveStarted{sdp_answer, handle};
  }

  core::Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<Started> started_;
};

}  // namespace ombrel::test
