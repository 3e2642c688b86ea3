#include "json/held_value.hpp"

#include <new>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace ombrel::json {

static_assert(sizeof(Value) == sizeof(HeldValue), "HeldValue's storage must match nlohmann::json");
static_assert(alignof(Value) <= alignof(HeldValue), "HeldValue's storage must be aligned for nlohmann::json");
static_assert(std::is_nothrow_move_constructible_v<Value> && std::is_nothrow_move_assignable_v<Value>);

Value& HeldValue::get() noexcept { return *std::launder(reinterpret_cast<Value*>(storage_)); }
const Value& HeldValue::get() const noexcept { return *std::launder(reinterpret_cast<const Value*>(storage_)); }

HeldValue::HeldValue() noexcept { ::new (static_cast<void*>(storage_)) Value(); }
HeldValue::HeldValue(const Value& v) { ::new (static_cast<void*>(storage_)) Value(v); }
HeldValue::HeldValue(Value&& v) noexcept { ::new (static_cast<void*>(storage_)) Value(std::move(v)); }
HeldValue::HeldValue(const HeldValue& other) { ::new (static_cast<void*>(storage_)) Value(other.get()); }
HeldValue::HeldValue(HeldValue&& other) noexcept {
  ::new (static_cast<void*>(storage_)) Value(std::move(other.get()));
}

HeldValue& HeldValue::operator=(const HeldValue& other) {
  get() = other.get();
  return *this;
}
HeldValue& HeldValue::operator=(HeldValue&& other) noexcept {
  get() = std::move(other.get());
  return *this;
}
HeldValue& HeldValue::operator=(const Value& v) {
  get() = v;
  return *this;
}
HeldValue& HeldValue::operator=(Value&& v) noexcept {
  get() = std::move(v);
  return *this;
}

HeldValue::~HeldValue() { get().~Value(); }

HeldValue HeldValue::object() { return HeldValue(Value::object()); }

bool operator==(const HeldValue& a, const HeldValue& b) { return a.get() == b.get(); }
bool operator==(const HeldValue& a, const Value& b) { return a.get() == b; }

}  // namespace ombrel::json

void ombrel::json::Codec<ombrel::json::HeldValue>::read(Reader& r, HeldValue& out) { r.read_value(out.get()); }
void ombrel::json::Codec<ombrel::json::HeldValue>::from_value(const Value& v, HeldValue& out) { out.get() = v; }
void ombrel::json::Codec<ombrel::json::HeldValue>::write(Writer& w, const HeldValue& v) { w.value(v.get()); }
void ombrel::json::Codec<ombrel::json::HeldValue>::to_value(const HeldValue& v, Value& out) { out = v.get(); }
