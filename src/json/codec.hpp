#pragma once

// The record codec: one declaration per type drives reading from JSON text,
// reading from an in-memory value, compact and pretty writing, and turning
// into an in-memory value.
//
// Value forms and their C++ types:
//   text                   std::string
//   boolean                bool
//   integers               std::uint8_t .. std::uint64_t, std::int32_t, std::int64_t
//                          (a machine-word field: .with<json::UsizeCodec>())
//   floating point         double ("f64"), float ("f32")
//   date-time              core::DateTime
//   time text              std::string (made with core::format_time_text)
//   optional               std::optional<T>: null or a missing key is absent
//   list                   std::vector<T>, std::deque<T>
//   map                    any map keyed by std::string (std::map,
//                          std::unordered_map, ...); a repeated member keeps
//                          the later value; written in the map's own order
//   nested record          a type with a Record<T> declaration
//   choice                 an enum with a Choice<E> declaration
//   alternatives           a type derived from std::variant<...> with an
//                          Untagged<T> declaration; tried in order
//   free JSON value        nlohmann::json (objects keep ascending byte order)
//
// Records (json/record.hpp) are declared in their own source files; a
// header declares only their codec (OMBREL_JSON_DECLARE_CODEC, at the end of
// this file), so this header needs nothing but the forward declaration of
// nlohmann::json. A unit that builds or inspects values includes
// <nlohmann/json.hpp> itself.

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/time/time.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ombrel::json {

using Value = nlohmann::json;

// How a type is read and written. Specialise for types of your own that are
// neither records, choices nor alternatives; a specialisation provides
//   static void read(Reader&, T& out);
//   static void from_value(const Value&, T& out);   // throws via detail::throw_data
//   static void write(Writer&, const T&);
//   static void to_value(const T&, Value& out);
template <class T>
struct Codec;

// Declarations by type. The primary templates are empty on purpose.
template <class T>
struct Record {};
template <class E>
struct Choice {};
template <class T>
struct Untagged {};

// ---------------------------------------------------------------------------
// Internals shared by the templates below (codec.cpp).

namespace detail {

using ReadFn = void (*)(Reader&, void*);
using FromFn = void (*)(const Value&, void*);

std::optional<ReadError> read_whole(std::string_view text, void* out, ReadFn fn);
std::optional<ReadError> read_whole_value(const Value& v, void* out, FromFn fn);
// Runs fn and reports whether it read without error (alternatives).
bool attempt(Reader& r, void* out, ReadFn fn);
bool attempt_value(const Value& v, void* out, FromFn fn);

std::uint64_t read_unsigned(Reader& r, std::uint64_t max, std::string_view expected);
std::int64_t read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view expected);
double read_double(Reader& r, std::string_view expected);
bool read_bool(Reader& r);
void read_text(Reader& r, std::string& out);
core::DateTime read_date_time(Reader& r);

std::uint64_t unsigned_from(const Value& v, std::uint64_t max, std::string_view expected);
std::int64_t signed_from(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected);
double double_from(const Value& v, std::string_view expected);
bool bool_from(const Value& v);
void text_from(const Value& v, std::string& out);
core::DateTime date_time_from(const Value& v);

// Containers: the callbacks read one element or member into `ctx`.
using ElementFn = void (*)(Reader&, void* ctx);
using ValueElementFn = void (*)(const Value&, void* ctx);
using MemberFn = void (*)(Reader&, void* ctx, const std::string& key);
using ValueMemberFn = void (*)(const Value&, void* ctx, const std::string& key);
void read_array(Reader& r, void* ctx, ElementFn fn);
void array_from(const Value& v, void* ctx, ValueElementFn fn);
void read_map(Reader& r, void* ctx, MemberFn fn);
void map_from(const Value& v, void* ctx, ValueMemberFn fn);

// Building and inspecting values, out of line so that the templates below
// compile against the forward declaration of Value.
bool is_null(const Value& v);
bool is_object(const Value& v);
void set_null(Value& out);
void set_text(Value& out, const std::string& v);
void set_bool(Value& out, bool v);
void set_signed(Value& out, std::int64_t v);
void set_unsigned(Value& out, std::uint64_t v);
void set_double(Value& out, double v);
void copy_value(Value& out, const Value& v);
// `out` becomes an empty array (with room for `size` elements) or object.
void make_array(Value& out, std::size_t size);
void make_object(Value& out);
// A new null element at the end of the array `out`.
Value& append_element(Value& out);
// The member `key` of the object `out`, made null when missing.
Value& member_slot(Value& out, const std::string& key);

}  // namespace detail

// ---------------------------------------------------------------------------
// Scalars.

template <>
struct Codec<std::string> {
  static void read(Reader& r, std::string& out) { detail::read_text(r, out); }
  static void from_value(const Value& v, std::string& out) { detail::text_from(v, out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void to_value(const std::string& v, Value& out) { detail::set_text(out, v); }
};

template <>
struct Codec<bool> {
  static void read(Reader& r, bool& out) { out = detail::read_bool(r); }
  static void from_value(const Value& v, bool& out) { out = detail::bool_from(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void to_value(bool v, Value& out) { detail::set_bool(out, v); }
};

namespace detail {
template <class I>
consteval std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}
}  // namespace detail

// An integer of type I, named `Name` in error texts.
template <class I, const std::string_view& Name>
struct IntegerCodec {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool> && sizeof(I) <= 8);
  static void read(Reader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
      out = static_cast<I>(detail::read_signed(r, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), Name));
    } else {
      out = static_cast<I>(detail::read_unsigned(r, std::numeric_limits<I>::max(), Name));
    }
  }
  static void from_value(const Value& v, I& out) {
    if constexpr (std::is_signed_v<I>) {
      out = static_cast<I>(detail::signed_from(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), Name));
    } else {
      out = static_cast<I>(detail::unsigned_from(v, std::numeric_limits<I>::max(), Name));
    }
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
  static void to_value(I v, Value& out) {
    if constexpr (std::is_signed_v<I>) {
      detail::set_signed(out, static_cast<std::int64_t>(v));
    } else {
      detail::set_unsigned(out, static_cast<std::uint64_t>(v));
    }
  }
};

namespace detail {
template <class I>
inline constexpr std::string_view kIntegerName = integer_name<I>();
inline constexpr std::string_view kUsizeName = "usize";
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> : IntegerCodec<I, detail::kIntegerName<I>> {};

// Machine-word unsigned integers ("usize" in error texts).
using UsizeCodec = IntegerCodec<std::size_t, detail::kUsizeName>;

template <>
struct Codec<double> {
  static void read(Reader& r, double& out) { out = detail::read_double(r, "f64"); }
  static void from_value(const Value& v, double& out) { out = detail::double_from(v, "f64"); }
  static void write(Writer& w, double v) { w.number(v); }
  static void to_value(double v, Value& out) {
    if (std::isfinite(v)) {
      detail::set_double(out, v);
    } else {
      detail::set_null(out);
    }
  }
};

template <>
struct Codec<float> {
  static void read(Reader& r, float& out) { out = static_cast<float>(detail::read_double(r, "f32")); }
  static void from_value(const Value& v, float& out) { out = static_cast<float>(detail::double_from(v, "f32")); }
  static void write(Writer& w, float v) { w.number(v); }
  static void to_value(float v, Value& out) {
    if (std::isfinite(v)) {
      detail::set_double(out, static_cast<double>(v));
    } else {
      detail::set_null(out);
    }
  }
};

template <>
struct Codec<core::DateTime> {
  static void read(Reader& r, core::DateTime& out) { out = detail::read_date_time(r); }
  static void from_value(const Value& v, core::DateTime& out) { out = detail::date_time_from(v); }
  static void write(Writer& w, const core::DateTime& v) { w.date_time(v); }
  static void to_value(const core::DateTime& v, Value& out) { detail::set_text(out, core::format_rfc3339(v)); }
};

template <>
struct Codec<Value> {
  static void read(Reader& r, Value& out) { r.read_value(out); }
  static void from_value(const Value& v, Value& out) { detail::copy_value(out, v); }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static void to_value(const Value& v, Value& out) { detail::copy_value(out, v); }
};

// ---------------------------------------------------------------------------
// Optional values, lists, maps.

template <class T>
struct Codec<std::optional<T>> {
  static void read(Reader& r, std::optional<T>& out) {
    if (r.peek() == 'n') {
      r.read_null();
      out.reset();
      return;
    }
    Codec<T>::read(r, out.emplace());
  }
  static void from_value(const Value& v, std::optional<T>& out) {
    if (detail::is_null(v)) {
      out.reset();
      return;
    }
    Codec<T>::from_value(v, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static void to_value(const std::optional<T>& v, Value& out) {
    if (v) {
      Codec<T>::to_value(*v, out);
    } else {
      detail::set_null(out);
    }
  }
};

namespace detail {

// A list's codec over any sequence that appends at its back.
template <class T, class Seq>
struct SequenceCodec {
  static void read(Reader& r, Seq& out) {
    out.clear();
    detail::read_array(r, &out, [](Reader& rr, void* ctx) {
      Codec<T>::read(rr, static_cast<Seq*>(ctx)->emplace_back());
    });
  }
  static void from_value(const Value& v, Seq& out) {
    out.clear();
    detail::array_from(v, &out, [](const Value& item, void* ctx) {
      Codec<T>::from_value(item, static_cast<Seq*>(ctx)->emplace_back());
    });
  }
  static void write(Writer& w, const Seq& v) {
    w.begin_array();
    for (const T& item : v) {
      w.element();
      Codec<T>::write(w, item);
    }
    w.end_array();
  }
  static void to_value(const Seq& v, Value& out) {
    detail::make_array(out, v.size());
    for (const T& item : v) Codec<T>::to_value(item, detail::append_element(out));
  }
};

}  // namespace detail

template <class T>
struct Codec<std::vector<T>> : detail::SequenceCodec<T, std::vector<T>> {
  static_assert(!std::is_same_v<T, bool>, "std::vector<bool> has no element references; use std::vector<char>");
};

// A list whose oldest items are dropped often (bounded histories).
template <class T>
struct Codec<std::deque<T>> : detail::SequenceCodec<T, std::deque<T>> {};

template <class M>
concept StringKeyedMap = !std::same_as<M, Value> && requires(M& m, const std::string& k) {
  typename M::mapped_type;
  requires std::same_as<typename M::key_type, std::string>;
  m.try_emplace(k);
  m.clear();
};

template <class M>
  requires StringKeyedMap<M>
struct Codec<M> {
  using T = typename M::mapped_type;
  static void read(Reader& r, M& out) {
    out.clear();
    detail::read_map(r, &out, [](Reader& rr, void* ctx, const std::string& key) {
      auto [it, inserted] = static_cast<M*>(ctx)->try_emplace(key);
      if (!inserted) it->second = T{};  // the later member wins
      Codec<T>::read(rr, it->second);
    });
  }
  static void from_value(const Value& v, M& out) {
    out.clear();
    detail::map_from(v, &out, [](const Value& item, void* ctx, const std::string& key) {
      auto [it, inserted] = static_cast<M*>(ctx)->try_emplace(key);
      Codec<T>::from_value(item, it->second);
    });
  }
  static void write(Writer& w, const M& v) {
    w.begin_object();
    for (const auto& [key, item] : v) {
      w.key(key);
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
  static void to_value(const M& v, Value& out) {
    detail::make_object(out);
    for (const auto& [key, item] : v) Codec<T>::to_value(item, detail::member_slot(out, key));
  }
};

// ---------------------------------------------------------------------------
// Choices.

enum class SpellingUse : std::uint8_t {
  written,  // the spelling written for its value (the first such entry)
  alias,    // read only; listed in the unknown-variant error
  hidden,   // read only; not listed
};

template <class E>
struct Spelling {
  E value;
  std::string_view text;
  SpellingUse use = SpellingUse::written;
};

struct ChoiceEntry {
  std::string_view text;
  bool listed = true;
};

namespace detail {
// The index of the accepted entry that was read.
std::size_t read_choice(Reader& r, std::span<const ChoiceEntry> entries);
std::size_t choice_from(const Value& v, std::span<const ChoiceEntry> entries);
[[noreturn]] void unwritable_choice();
}  // namespace detail

// Declares an enum as a choice:
//   template <> struct ombrel::json::Choice<Role> {
//     static constexpr json::Spelling<Role> spellings[] = {
//       {Role::user, "user"}, {Role::old, "legacy", json::SpellingUse::alias}, {Role::old, "old"}};
//   };
// Spellings are listed in the order the unknown-variant error names them.
template <class E>
concept IsChoice = std::is_enum_v<E> && requires { Choice<E>::spellings; };

template <class E>
  requires IsChoice<E>
struct Codec<E> {
  static constexpr auto& kSpellings = Choice<E>::spellings;
  static constexpr auto kEntries = [] {
    std::array<ChoiceEntry, std::size(Choice<E>::spellings)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = ChoiceEntry{kSpellings[i].text, kSpellings[i].use != SpellingUse::hidden};
    }
    return out;
  }();

  static void read(Reader& r, E& out) { out = kSpellings[detail::read_choice(r, kEntries)].value; }
  static void from_value(const Value& v, E& out) { out = kSpellings[detail::choice_from(v, kEntries)].value; }
  static std::string_view text(E v) {
    for (const auto& s : kSpellings) {
      if (s.value == v && s.use == SpellingUse::written) return s.text;
    }
    detail::unwritable_choice();
  }
  static void write(Writer& w, E v) { w.string(text(v)); }
  static void to_value(E v, Value& out) { detail::set_text(out, std::string(text(v))); }
};

// The written spelling of a choice value.
template <class E>
  requires IsChoice<E>
std::string_view choice_text(E v) {
  return Codec<E>::text(v);
}

// ---------------------------------------------------------------------------
// Alternatives (a value that takes one of several shapes).
//
//   struct Audience : std::variant<std::string, std::vector<std::string>> { using variant::variant; };
//   template <> struct ombrel::json::Untagged<Audience> { static constexpr std::string_view name = "Audience"; };
//
// Reading takes the whole value in first and tries the alternatives in order;
// the first that reads is kept, otherwise "data did not match any variant of
// untagged enum <name>". Writing writes the held alternative.

namespace detail {
template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);
}

template <class T>
concept IsUntagged = requires {
  { Untagged<T>::name } -> std::convertible_to<std::string_view>;
  detail::variant_base(std::declval<const T&>());
};

template <class T>
  requires IsUntagged<T>
struct Codec<T> {
  using Variant = decltype(detail::variant_base(std::declval<const T&>()));
  static constexpr std::size_t kCount = std::variant_size_v<Variant>;

  static void read(Reader& r, T& out) {
    Reader::Span span = r.capture_value();
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (try_text<I>(r, span, out) || ...);
    }(std::make_index_sequence<kCount>{});
    if (!ok) throw r.pending(msg::untagged(Untagged<T>::name));
  }
  static void from_value(const Value& v, T& out) {
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (try_value<I>(v, out) || ...);
    }(std::make_index_sequence<kCount>{});
    if (!ok) detail::throw_data(msg::untagged(Untagged<T>::name));
  }
  static void write(Writer& w, const T& v) {
    std::visit([&](const auto& a) { Codec<std::decay_t<decltype(a)>>::write(w, a); }, static_cast<const Variant&>(v));
  }
  static void to_value(const T& v, Value& out) {
    std::visit([&](const auto& a) { Codec<std::decay_t<decltype(a)>>::to_value(a, out); },
               static_cast<const Variant&>(v));
  }

 private:
  template <std::size_t I>
  static bool try_text(Reader& r, Reader::Span span, T& out) {
    using A = std::variant_alternative_t<I, Variant>;
    Reader sub = r.sub_reader(span);
    A a{};
    if (!detail::attempt(sub, &a, [](Reader& rr, void* p) { Codec<A>::read(rr, *static_cast<A*>(p)); })) return false;
    static_cast<Variant&>(out).template emplace<I>(std::move(a));
    return true;
  }
  template <std::size_t I>
  static bool try_value(const Value& v, T& out) {
    using A = std::variant_alternative_t<I, Variant>;
    A a{};
    if (!detail::attempt_value(v, &a, [](const Value& vv, void* p) { Codec<A>::from_value(vv, *static_cast<A*>(p)); })) {
      return false;
    }
    static_cast<Variant&>(out).template emplace<I>(std::move(a));
    return true;
  }
};

// ---------------------------------------------------------------------------
// Entry points.

// Reads a whole text: one value, then only white space.
template <class T>
std::expected<T, ReadError> from_text(std::string_view text) {
  std::expected<T, ReadError> out(std::in_place);
  if (auto e = detail::read_whole(text, &*out, [](Reader& r, void* p) { Codec<T>::read(r, *static_cast<T*>(p)); })) {
    return std::unexpected(std::move(*e));
  }
  return out;
}

// Reads an in-memory value; errors have no position.
template <class T>
std::expected<T, ReadError> from_value(const Value& v) {
  std::expected<T, ReadError> out(std::in_place);
  if (auto e = detail::read_whole_value(v, &*out, [](const Value& vv, void* p) {
        Codec<T>::from_value(vv, *static_cast<T*>(p));
      })) {
    return std::unexpected(std::move(*e));
  }
  return out;
}

// A free-form value from a whole text.
std::expected<Value, ReadError> parse(std::string_view text);
// The same with members kept in document order (a repeated name keeps its
// first place and takes the last value); sorted `parse` stays the default.
std::expected<nlohmann::ordered_json, ReadError> parse_ordered(std::string_view text);

template <class T>
void append_text(std::string& out, const T& v, Layout layout = Layout::compact) {
  Writer w(out, layout);
  Codec<T>::write(w, v);
}

template <class T>
std::string to_text(const T& v) {
  std::string out;
  append_text(out, v, Layout::compact);
  return out;
}

template <class T>
std::string to_pretty_text(const T& v) {
  std::string out;
  append_text(out, v, Layout::pretty);
  return out;
}

namespace detail {
template <class T, class V>
struct Dependent {
  using type = V;
};
}  // namespace detail

// The in-memory value: the same keys as written (absent keys left out where
// the record says so), held in ascending byte order. The type is spelled
// through T so that Value need be complete only where this is used.
template <class T>
typename detail::Dependent<T, Value>::type to_value(const T& v) {
  typename detail::Dependent<T, Value>::type out;
  Codec<T>::to_value(v, out);
  return out;
}

}  // namespace ombrel::json

// A codec declared in a header and defined in one source file. Including the
// header then costs a declaration, not an instantiation of the codec for
// every field. In the header, at namespace scope outside any namespace:
//
//   OMBREL_JSON_DECLARE_CODEC(ombrel::records::Session);
//
// and in the source, after the Record<T> declaration:
//
//   OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::Session);
//
// (or OMBREL_JSON_DEFINE_CODEC_FROM(T, Impl) to delegate to another codec).
#define OMBREL_JSON_DECLARE_CODEC(...)                                      \
  template <>                                                               \
  struct ombrel::json::Codec<__VA_ARGS__> {                                 \
    static void read(::ombrel::json::Reader& r, __VA_ARGS__& out);          \
    static void from_value(const ::ombrel::json::Value& v, __VA_ARGS__& out); \
    static void write(::ombrel::json::Writer& w, const __VA_ARGS__& v);     \
    static void to_value(const __VA_ARGS__& v, ::ombrel::json::Value& out); \
  }
