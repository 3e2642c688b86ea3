#include "runs/launch_request.hpp"

#include <utility>

#include "runs/run_stream.hpp"

namespace ombrel::runs {

RunEventSink make_run_event_sink(std::optional<std::string> run_id, RunStreamTx stream,
                                 std::shared_ptr<RunEventRecorder> recorder) {
  return RunEventSink{std::move(run_id), std::move(stream), std::move(recorder)};
}

}  // namespace ombrel::runs
