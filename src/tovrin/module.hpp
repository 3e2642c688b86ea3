#pragma once

// The agent platform's module. At the stop its agent service ends after the
// chat turns' children were told to end (the chat module's stop comes
// first, being after this one) and before the turns are waited for, while
// those children have their grace: a turn may wait on it that nothing else
// ends, and nothing else holds its token, so left running it would be an
// orphan the next server cannot reach.

#include "http/module.hpp"
#include "tovrin/service.hpp"

namespace ombrel::tovrin {

http::ModuleOf<Platform> tovrin_module(const http::ModuleContext& context, PlatformConfig config);

}  // namespace ombrel::tovrin
