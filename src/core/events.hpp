#pragma once

// Structured events: a level, a target (the emitting module), a message and
// named fields, handed to the one collector the process installs. Without a
// collector every event is dropped. Collectors decide which events they keep;
// an emitter never learns whether its event was kept.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::core {

enum class EventLevel { kTrace, kDebug, kInfo, kWarn, kError };

struct Event {
  EventLevel level = EventLevel::kInfo;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field of that name, or nullptr.
  const std::string* field(std::string_view name) const;
};

class EventCollector {
 public:
  virtual ~EventCollector() = default;
  // Called on the emitting thread; must not block for long.
  virtual void collect(const Event& event) = 0;
};

// Installs the collector every later event goes to (none: events are dropped).
// Returns the one it replaces.
std::shared_ptr<EventCollector> set_event_collector(std::shared_ptr<EventCollector> collector);

void emit_event(const Event& event);

}  // namespace ombrel::core
