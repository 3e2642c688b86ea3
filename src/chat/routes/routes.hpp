#pragma once

// What the rest of the service uses of the chat's routes room: the send
// path's dependencies and the steering route's pieces.

#include "chat/routes/messages_stream.hpp"
#include "chat/routes/steer_route.hpp"
