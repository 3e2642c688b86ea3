#include "core/events.hpp"

#include <mutex>

namespace ombrel::core {

namespace {

struct CollectorSlot {
  std::mutex mutex;
  std::shared_ptr<EventCollector> collector;
};

CollectorSlot& slot() {
  static CollectorSlot s;
  return s;
}

}  // namespace

const std::string* Event::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::shared_ptr<EventCollector> set_event_collector(std::shared_ptr<EventCollector> collector) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  std::swap(s.collector, collector);
  return collector;
}

void emit_event(const Event& event) {
  std::shared_ptr<EventCollector> collector;
  {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    collector = s.collector;
  }
  if (collector) collector->collect(event);
}

}  // namespace ombrel::core
