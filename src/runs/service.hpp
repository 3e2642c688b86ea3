#pragma once

// The runs subsystem's service: where every run event of the process is
// recorded (the store) and published (the one run-event broadcast). Built
// before the approvals and the chat services, which both record into it, so
// a decided approval and a turn's own events reach the same subscribers.

#include <memory>

#include "runs/events/run_event_append.hpp"
#include "runs/events/run_events.hpp"
#include "store/service.hpp"

namespace ombrel::runs {

class RunsService : public RunEventRecorder {
 public:
  explicit RunsService(store::StoreServicePtr store)
      : store_(std::move(store)), run_events_(kRunEventBroadcastCapacity) {}
  RunsService(const RunsService&) = delete;
  RunsService& operator=(const RunsService&) = delete;

  const store::StoreServicePtr& store() const override { return store_; }
  // Every run event stored through the service, in id order.
  RunEventBroadcast& run_events() override { return run_events_; }

 private:
  store::StoreServicePtr store_;
  RunEventBroadcast run_events_;
};

}  // namespace ombrel::runs
