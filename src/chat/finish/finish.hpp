#pragma once

// What the rest of the service uses of the chat's finish room: the turn
// queue and a run's persistence.

#include "chat/finish/run_persistence.hpp"
#include "chat/finish/turn_queue.hpp"
