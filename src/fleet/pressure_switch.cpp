// The build option alone: only this source carries its definition, so
// switching it recompiles nothing else.
#include "fleet/pressure.hpp"

#ifndef OMBREL_SYSTEM_PRESSURE_ON
#error "OMBREL_SYSTEM_PRESSURE_ON is set by the build (option OMBREL_SYSTEM_PRESSURE)"
#endif

namespace ombrel::fleet {

const bool kSystemPressureSupported = OMBREL_SYSTEM_PRESSURE_ON != 0;

}  // namespace ombrel::fleet
