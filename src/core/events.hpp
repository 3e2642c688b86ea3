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

// How a field's value was given: as plain text, or as a value of another
// kind (a number, an id, an error) carried in its formatted text form. A
// collector may keep a field only when it comes in the kind it expects.
enum class EventValueKind { kText, kFormatted };

struct Event {
  EventLevel level = EventLevel::kInfo;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  // The kind of each field by position; a field past its end is text.
  std::vector<EventValueKind> kinds = {};

  // The value of the first field of that name, or nullptr.
  const std::string* field(std::string_view name) const;
  EventValueKind kind(std::size_t index) const;
  // Appends a field of the given kind.
  Event& text(std::string name, std::string value);
  Event& formatted(std::string name, std::string value);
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

// The process's own installation, done once at start-up: installs
// `collector` unless one was installed this way before, in which case
// nothing changes and the answer is false (the start must not go on with
// a collector it did not choose).
bool install_event_collector(std::shared_ptr<EventCollector> collector);

void emit_event(const Event& event);

}  // namespace ombrel::core
