#pragma once

// What the rest of the service uses of the chat's drive room: the run
// driver.

#include "chat/drive/run_driver.hpp"
