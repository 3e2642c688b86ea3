#pragma once

// How a kanban bridge call fails.

#include <string>

namespace ombrel::kanban {

struct KanbanBridgeError {
  enum class Kind {
    kSpawn,   // the child did not start, its input could not be written or its output not read
    kFailed,  // no interpreter, the deadline, an empty or too large output, or the script's refusal
    kDecode,  // the output is not exactly one JSON value
  };
  Kind kind = Kind::kFailed;
  std::string text;
};

}  // namespace ombrel::kanban
