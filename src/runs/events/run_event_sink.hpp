#pragma once

// Where one run's events go, as a plain value: the stream and the recorder
// are only declared here, so a request that carries a sink does not pull the
// stream's machinery into everything that names the request.

#include <memory>
#include <optional>
#include <string>

#include "core/time/clock.hpp"

namespace ombrel::runs {

class RunStreamSender;
class RunEventRecorder;

// The sending end of a run's stream (run_stream.hpp): the stream ends once
// every copy of it is gone.
using RunStreamTx = std::shared_ptr<RunStreamSender>;

// Without a run id or a recorder the events are only streamed; without a
// stream they are only recorded (in the recorder's store, and published on
// its broadcast).
struct RunEventSink {
  std::optional<std::string> run_id;
  RunStreamTx stream;
  std::shared_ptr<RunEventRecorder> recorder;
  // What the events are stamped on; required.
  const core::Clock* clock = nullptr;
};

}  // namespace ombrel::runs
