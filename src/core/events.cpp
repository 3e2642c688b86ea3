#include "core/events.hpp"

#include <mutex>

namespace ombrel::core {

namespace {

struct CollectorSlot {
  std::mutex mutex;
  std::shared_ptr<EventCollector> collector;
  bool installed = false;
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

EventValueKind Event::kind(std::size_t index) const {
  return index < kinds.size() ? kinds[index] : EventValueKind::kText;
}

Event& Event::text(std::string name, std::string value) {
  fields.emplace_back(std::move(name), std::move(value));
  if (!kinds.empty()) kinds.push_back(EventValueKind::kText);
  return *this;
}

Event& Event::formatted(std::string name, std::string value) {
  kinds.resize(fields.size(), EventValueKind::kText);
  fields.emplace_back(std::move(name), std::move(value));
  kinds.push_back(EventValueKind::kFormatted);
  return *this;
}

bool install_event_collector(std::shared_ptr<EventCollector> collector) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.installed) return false;
  s.installed = true;
  s.collector = std::move(collector);
  return true;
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
