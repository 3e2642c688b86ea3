#pragma once

// What the rest of the service uses of the chat's send room: the message
// kinds and command names, the skills catalogue, the checks a message passes
// and the context a send runs in.

#include "chat/intake/scope.hpp"
#include "chat/intake/send_checks.hpp"
#include "chat/send/send_context.hpp"
#include "chat/send/skills_catalog.hpp"
