#include "http/server/deadline_wheel.hpp"

#include <bit>

namespace ombrel::http::detail {

std::int64_t DeadlineWheel::tick_at_or_after(Time t) {
  const auto since = t.time_since_epoch();
  std::int64_t tick = since / kTick;
  if (kTick * tick < since) ++tick;
  return tick;
}

void DeadlineWheel::link(Entry& entry, std::size_t slot) {
  Entry*& head = slots_[slot];
  entry.next_ = head;
  if (head != nullptr) head->pprev_ = &entry.next_;
  entry.pprev_ = &head;
  head = &entry;
  occupied_[slot / 64] |= std::uint64_t{1} << (slot % 64);
}

void DeadlineWheel::unlink(Entry& entry) {
  *entry.pprev_ = entry.next_;
  if (entry.next_ != nullptr) entry.next_->pprev_ = entry.pprev_;
  const std::size_t slot = slot_of(entry.tick_);
  if (slots_[slot] == nullptr) occupied_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
  entry.next_ = nullptr;
  entry.pprev_ = nullptr;
}

DeadlineWheel::Time DeadlineWheel::schedule(Entry& entry, Time deadline) {
  if (entry.scheduled()) {
    unlink(entry);
    --size_;
  }
  const std::int64_t tick = tick_at_or_after(deadline);
  // The cursor only has to lie before every entry's tick. Moving it back
  // makes the ticks since look again at slots they have seen, which costs a
  // look and never a deadline.
  if (size_ == 0 || tick <= cursor_) cursor_ = tick - 1;
  entry.deadline_ = deadline;
  entry.tick_ = tick;
  link(entry, slot_of(tick));
  ++size_;
  return time_of(tick);
}

void DeadlineWheel::cancel(Entry& entry) {
  if (!entry.scheduled()) return;
  unlink(entry);
  --size_;
}

void DeadlineWheel::expire_slot(std::size_t slot, Time now) {
  // Taken off the slot first: an entry's on_deadline may schedule or
  // cancel entries, this slot's among them.
  Entry* pending = slots_[slot];
  if (pending == nullptr) return;
  slots_[slot] = nullptr;
  occupied_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
  pending->pprev_ = &pending;
  while (pending != nullptr) {
    Entry& entry = *pending;
    pending = entry.next_;
    if (pending != nullptr) pending->pprev_ = &pending;
    entry.next_ = nullptr;
    entry.pprev_ = nullptr;
    if (entry.deadline_ > now) {
      // Due in a later turn of the wheel.
      link(entry, slot);
      continue;
    }
    --size_;
    entry.on_deadline();
  }
}

void DeadlineWheel::expire(Time now) {
  const std::int64_t now_tick = now.time_since_epoch() / kTick;
  if (now_tick <= cursor_ || size_ == 0) {
    if (size_ == 0) cursor_ = now_tick;
    return;
  }
  const std::int64_t from = cursor_ + 1;
  const std::int64_t span = now_tick - cursor_;
  cursor_ = now_tick;
  const std::int64_t count = span < static_cast<std::int64_t>(kSlots) ? span : static_cast<std::int64_t>(kSlots);
  for (std::int64_t i = 0; i < count && size_ != 0; ++i) {
    const std::size_t slot = slot_of(from + i);
    if ((occupied_[slot / 64] >> (slot % 64)) & 1) expire_slot(slot, now);
  }
}

std::int64_t DeadlineWheel::distance_to_next_entry() const {
  const std::size_t start = slot_of(cursor_ + 1);
  // Word by word from the slot after the cursor, round the wheel once.
  for (std::size_t step = 0; step <= kWords; ++step) {
    const std::size_t word = (start / 64 + step) % kWords;
    std::uint64_t bits = occupied_[word];
    if (step == 0) bits &= ~std::uint64_t{0} << (start % 64);
    if (step == kWords) bits &= (start % 64 == 0) ? 0 : ~(~std::uint64_t{0} << (start % 64));
    if (bits == 0) continue;
    const std::size_t slot = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    return static_cast<std::int64_t>((slot + kSlots - start) % kSlots) + 1;
  }
  return 0;
}

std::optional<DeadlineWheel::Time> DeadlineWheel::next_check() const {
  if (size_ == 0) return std::nullopt;
  const std::int64_t distance = distance_to_next_entry();
  if (distance == 0) return std::nullopt;
  return time_of(cursor_ + distance);
}

}  // namespace ombrel::http::detail
