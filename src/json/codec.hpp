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
// Declaring a record (at namespace scope outside any other namespace, or in
// ombrel::json):
//
//   struct Steering { std::string run_id; bool consumed = false; std::optional<std::string> failed_run_id; };
//
//   template <> struct ombrel::json::Record<Steering> {
//     static constexpr std::string_view name = "ChatSteeringState";
//     static constexpr json::FieldInfo fields[] = {
//       json::field<&Steering::run_id>("run_id"),
//       json::field<&Steering::consumed>("consumed").or_default(),
//       json::field<&Steering::failed_run_id>("failed_run_id").omit_when_absent().or_default(),
//     };
//     // static constexpr bool deny_unknown_fields = true;   // when the record refuses unknown keys
//   };
//
// Keys are written in the order of `fields`. How each field reads:
//   field<&T::m>("k")         required, unless m is std::optional: then null or
//                             a missing key reads as absent (but in the array
//                             form the element must be there, null allowed)
//   .or_default()             a missing key (or array element) keeps the value
//                             the member is constructed with (std::optional:
//                             absent); null is still a type error for a
//                             non-optional member
//   .or_default_with<F>()     a missing key takes F()
//   .alias("other")           a second accepted key name (not listed in errors;
//                             giving both is a duplicate)
// How it is written:
//   (default)                 always; an absent optional as null
//   .omit_when_absent()       left out when the optional is absent
//   .omit_when_empty()        left out when .empty()
//   .omit_when_false()        left out when false
//   .omit_when<P>()           left out when P(member) is true
//   .never_written()          read, but never written
//   .with<C>()                use codec C for this field instead of Codec<M>
// F and P are functions given by address (&make_theme), not lambdas: clang
// mishandles a lambda object used as a template argument in a header.
//
// Readers fill a freshly value-initialised object; a record's members must be
// its own (not inherited).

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

#include <nlohmann/json.hpp>

#include "core/time.hpp"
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

}  // namespace detail

// ---------------------------------------------------------------------------
// Scalars.

template <>
struct Codec<std::string> {
  static void read(Reader& r, std::string& out) { detail::read_text(r, out); }
  static void from_value(const Value& v, std::string& out) { detail::text_from(v, out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void to_value(const std::string& v, Value& out) { out = v; }
};

template <>
struct Codec<bool> {
  static void read(Reader& r, bool& out) { out = detail::read_bool(r); }
  static void from_value(const Value& v, bool& out) { out = detail::bool_from(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void to_value(bool v, Value& out) { out = v; }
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
      out = static_cast<std::int64_t>(v);
    } else {
      out = static_cast<std::uint64_t>(v);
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
      out = v;
    } else {
      out = nullptr;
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
      out = static_cast<double>(v);
    } else {
      out = nullptr;
    }
  }
};

template <>
struct Codec<core::DateTime> {
  static void read(Reader& r, core::DateTime& out) { out = detail::read_date_time(r); }
  static void from_value(const Value& v, core::DateTime& out) { out = detail::date_time_from(v); }
  static void write(Writer& w, const core::DateTime& v) { w.date_time(v); }
  static void to_value(const core::DateTime& v, Value& out) { out = core::format_rfc3339(v); }
};

template <>
struct Codec<Value> {
  static void read(Reader& r, Value& out) { r.read_value(out); }
  static void from_value(const Value& v, Value& out) { out = v; }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static void to_value(const Value& v, Value& out) { out = v; }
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
    if (v.is_null()) {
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
      out = nullptr;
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
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    items.reserve(v.size());
    for (const T& item : v) Codec<T>::to_value(item, items.emplace_back());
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
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    for (const auto& [key, item] : v) Codec<T>::to_value(item, members[key]);
  }
};

// ---------------------------------------------------------------------------
// Records.

enum class Presence : std::uint8_t {
  required,   // a missing key fails
  optional,   // a missing key reads as absent; the array form needs the element
  defaulted,  // a missing key or array element takes the default
};

inline constexpr std::size_t kMaxAliases = 3;
inline constexpr std::size_t kMaxFields = 256;

// One key of a record, with the functions that read and write its member.
// Made by field<&T::member>(...) below.
struct FieldInfo {
  std::string_view name;
  std::array<std::string_view, kMaxAliases> aliases{};
  std::uint8_t alias_count = 0;
  Presence presence = Presence::required;
  bool written = true;
  bool (*omit)(const void* record) = nullptr;
  // Applied to a key that is missing: absent for optional, the default for
  // defaulted (nullptr keeps the constructed value).
  void (*apply_default)(void* record) = nullptr;
  void (*read)(Reader&, void* record) = nullptr;
  void (*from_value)(const Value&, void* record) = nullptr;
  void (*write)(Writer&, const void* record) = nullptr;
  void (*to_value)(const void* record, Value&) = nullptr;
};

struct RecordInfo {
  std::string_view name;
  std::span<const FieldInfo> fields;
  bool deny_unknown_fields = false;
};

namespace detail {

void read_record(Reader& r, const RecordInfo& rec, void* out);
void record_from_value(const Value& v, const RecordInfo& rec, void* out);
void write_record(Writer& w, const RecordInfo& rec, const void* in);
void record_to_value(const RecordInfo& rec, const void* in, Value& out);

template <class P>
struct MemberPointer;
template <class O, class M>
struct MemberPointer<M O::*> {
  using Owner = O;
  using Type = M;
};

template <auto Member>
using MemberType = typename MemberPointer<decltype(Member)>::Type;

template <auto Member>
auto& member(void* o) {
  return static_cast<typename MemberPointer<decltype(Member)>::Owner*>(o)->*Member;
}
template <auto Member>
const auto& member(const void* o) {
  return static_cast<const typename MemberPointer<decltype(Member)>::Owner*>(o)->*Member;
}

template <auto Member, class C>
void field_read(Reader& r, void* o) {
  C::read(r, member<Member>(o));
}
template <auto Member, class C>
void field_from_value(const Value& v, void* o) {
  C::from_value(v, member<Member>(o));
}
template <auto Member, class C>
void field_write(Writer& w, const void* o) {
  C::write(w, member<Member>(o));
}
template <auto Member, class C>
void field_to_value(const void* o, Value& v) {
  C::to_value(member<Member>(o), v);
}
template <auto Member>
void field_reset(void* o) {
  member<Member>(o).reset();
}
template <auto Member, auto Make>
void field_make(void* o) {
  member<Member>(o) = Make();
}
template <auto Member>
bool field_absent(const void* o) {
  return !member<Member>(o).has_value();
}
template <auto Member>
bool field_empty(const void* o) {
  return member<Member>(o).empty();
}
template <auto Member>
bool field_false(const void* o) {
  return !member<Member>(o);
}
template <auto Member, auto Pred>
bool field_pred(const void* o) {
  return Pred(member<Member>(o));
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

}  // namespace detail

template <auto Member, class C = Codec<detail::MemberType<Member>>>
struct FieldSpec : FieldInfo {
  using Type = detail::MemberType<Member>;

  constexpr explicit FieldSpec(std::string_view key) {
    for (char c : key) {
      // Record keys are written without escaping.
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) throw "record key needs escaping";
    }
    name = key;
    bind_codec();
    if constexpr (detail::kIsOptional<Type>) {
      presence = Presence::optional;
      apply_default = &detail::field_reset<Member>;
    }
  }

  constexpr FieldSpec or_default() const {
    FieldSpec f = *this;
    f.presence = Presence::defaulted;
    if constexpr (detail::kIsOptional<Type>) {
      f.apply_default = &detail::field_reset<Member>;
    } else {
      f.apply_default = nullptr;
    }
    return f;
  }
  template <auto Make>
  constexpr FieldSpec or_default_with() const {
    FieldSpec f = *this;
    f.presence = Presence::defaulted;
    f.apply_default = &detail::field_make<Member, Make>;
    return f;
  }
  constexpr FieldSpec alias(std::string_view other) const {
    if (alias_count == kMaxAliases) throw "too many aliases";
    FieldSpec f = *this;
    f.aliases[f.alias_count++] = other;
    return f;
  }
  constexpr FieldSpec omit_when_absent() const
    requires detail::kIsOptional<Type>
  {
    FieldSpec f = *this;
    f.omit = &detail::field_absent<Member>;
    return f;
  }
  constexpr FieldSpec omit_when_empty() const {
    FieldSpec f = *this;
    f.omit = &detail::field_empty<Member>;
    return f;
  }
  constexpr FieldSpec omit_when_false() const {
    FieldSpec f = *this;
    f.omit = &detail::field_false<Member>;
    return f;
  }
  template <auto Pred>
  constexpr FieldSpec omit_when() const {
    FieldSpec f = *this;
    f.omit = &detail::field_pred<Member, Pred>;
    return f;
  }
  constexpr FieldSpec never_written() const {
    FieldSpec f = *this;
    f.written = false;
    return f;
  }
  template <class C2>
  constexpr FieldSpec<Member, C2> with() const {
    return FieldSpec<Member, C2>(static_cast<const FieldInfo&>(*this), 0);
  }

  // Rebinding the codec keeps every other setting.
  constexpr FieldSpec(const FieldInfo& other, int) : FieldInfo(other) { bind_codec(); }

 private:
  constexpr void bind_codec() {
    read = &detail::field_read<Member, C>;
    from_value = &detail::field_from_value<Member, C>;
    write = &detail::field_write<Member, C>;
    to_value = &detail::field_to_value<Member, C>;
  }
};

template <auto Member>
constexpr FieldSpec<Member> field(std::string_view key) {
  return FieldSpec<Member>(key);
}

template <class T>
concept IsRecord = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields;
};

// The codec a Record<T> declaration gives. Headers normally declare a
// record's codec with OMBREL_JSON_DECLARE_CODEC and keep the field table in
// the record's source file (see the end of this file), so only that file
// instantiates it.
template <class T>
  requires IsRecord<T>
struct RecordCodec {
  static constexpr bool kDeny = [] {
    if constexpr (requires { Record<T>::deny_unknown_fields; }) {
      return Record<T>::deny_unknown_fields;
    } else {
      return false;
    }
  }();
  static constexpr RecordInfo kInfo{Record<T>::name, std::span<const FieldInfo>(Record<T>::fields), kDeny};
  static_assert(std::size(Record<T>::fields) <= kMaxFields);

  static void read(Reader& r, T& out) { detail::read_record(r, kInfo, &out); }
  static void from_value(const Value& v, T& out) { detail::record_from_value(v, kInfo, &out); }
  static void write(Writer& w, const T& v) { detail::write_record(w, kInfo, &v); }
  static void to_value(const T& v, Value& out) { detail::record_to_value(kInfo, &v, out); }
};

template <class T>
  requires IsRecord<T>
struct Codec<T> : RecordCodec<T> {};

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
  static void to_value(E v, Value& out) { out = std::string(text(v)); }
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

// The in-memory value: the same keys as written (absent keys left out where
// the record says so), held in ascending byte order.
template <class T>
Value to_value(const T& v) {
  Value out;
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

#define OMBREL_JSON_DEFINE_CODEC_FROM(T, ...)                                                               \
  void ombrel::json::Codec<T>::read(::ombrel::json::Reader& r, T& out) { __VA_ARGS__::read(r, out); }       \
  void ombrel::json::Codec<T>::from_value(const ::ombrel::json::Value& v, T& out) {                         \
    __VA_ARGS__::from_value(v, out);                                                                        \
  }                                                                                                         \
  void ombrel::json::Codec<T>::write(::ombrel::json::Writer& w, const T& v) { __VA_ARGS__::write(w, v); }   \
  void ombrel::json::Codec<T>::to_value(const T& v, ::ombrel::json::Value& out) { __VA_ARGS__::to_value(v, out); }

#define OMBREL_JSON_DEFINE_RECORD_CODEC(...) \
  OMBREL_JSON_DEFINE_CODEC_FROM(__VA_ARGS__, ::ombrel::json::RecordCodec<__VA_ARGS__>)
