#pragma once

// What the rest of the service uses of the chat's launch room: the launch
// entry start-up wires and the reasoning bridge the voice calls share.

#include "chat/launch/launch_entry.hpp"
#include "chat/launch/reasoning_bridge.hpp"
