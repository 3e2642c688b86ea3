#pragma once

// The service's subsystems as one table (module_table.hpp), in start-up
// order: each present subsystem of the application's state is a module with
// its routes, its start, and its part in each phase of the stop. A
// subsystem the state does not hold is not in the table.

#include "api/application.hpp"
#include "api/module_table.hpp"

#include <chrono>

namespace ombrel::api {

// How long the stop's drain phase (the agent service's stop, then the chat
// turns under way) may take, counted from when the turns' children were
// told to end (SIGTERM, SIGKILL 2 s later): room for that, the pumps' grace
// and the turns' last writes, so that a stop with turns under way still
// ends within ten seconds.
inline constexpr std::chrono::seconds kStopDrainLimit{6};

// The modules hold `config` by reference: it outlives the table.
ModuleTable build_module_table(const ApplicationConfig& config);

}  // namespace ombrel::api
