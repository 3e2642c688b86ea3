#pragma once

// A free-form JSON value held as a record's member, with the value's type
// only declared. A record header that held nlohmann::json by value needed the
// whole of <nlohmann/json.hpp> in every unit that included it, whether or not
// the unit touched the value; this type keeps the value in place (no extra
// allocation) and defines everything that needs the full type in one source.
//
// It reads and writes exactly as the value it holds. A unit that builds or
// inspects the value includes <nlohmann/json.hpp> and reaches it through
// `*held`, `held->`, `held.get()` or the conversion to `const Value&`.

#include <cstddef>

#include "json/codec.hpp"

namespace ombrel::json {

class HeldValue {
 public:
  HeldValue() noexcept;  // null
  HeldValue(const Value& v);
  HeldValue(Value&& v) noexcept;
  HeldValue(const HeldValue& other);
  HeldValue(HeldValue&& other) noexcept;
  HeldValue& operator=(const HeldValue& other);
  HeldValue& operator=(HeldValue&& other) noexcept;
  HeldValue& operator=(const Value& v);
  HeldValue& operator=(Value&& v) noexcept;
  ~HeldValue();

  // An empty object, for members whose default is one.
  static HeldValue object();

  // Out of line: reaching the value in its storage needs the full type.
  Value& get() noexcept;
  const Value& get() const noexcept;
  Value& operator*() noexcept { return get(); }
  const Value& operator*() const noexcept { return get(); }
  Value* operator->() noexcept { return &get(); }
  const Value* operator->() const noexcept { return &get(); }
  operator Value&() noexcept { return get(); }
  operator const Value&() const noexcept { return get(); }

  friend bool operator==(const HeldValue& a, const HeldValue& b);
  friend bool operator==(const HeldValue& a, const Value& b);

 private:
  // The size and alignment of nlohmann::json on the platforms we build for;
  // held_value.cpp checks them against the full type.
  alignas(8) std::byte storage_[16];
};

}  // namespace ombrel::json

OMBREL_JSON_DECLARE_CODEC(ombrel::json::HeldValue);
