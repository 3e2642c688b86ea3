#pragma once

// The process: the runtime, the start-up body and the serving phase.

#include <cstdint>

#include "api/shutdown.hpp"

namespace ombrel::core {
class Runtime;
}

namespace ombrel::api {

// Builds the runtime, runs the start-up body to completion and returns the
// process's exit status (0 after a graceful stop). Start-up refusals end the
// process with status 78 before returning.
int server_main();

// The start-up body: environment guards, store loading, the start line, then
// serving until a stop signal has been handled and every connection closed.
// The stop-signal handlers it installs are left in `stop_signals`, for the
// caller to keep until the process has drained.
void run_server(core::Runtime& runtime, StopSignalsPtr& stop_signals);

}  // namespace ombrel::api
