#pragma once

// Declaring records: the field tables and the templates that turn them into
// codecs. Only the source that defines a record's codec includes this (with
// OMBREL_JSON_DEFINE_RECORD_CODEC after its Record<T> declaration); headers
// declare the codec with OMBREL_JSON_DECLARE_CODEC (json/codec.hpp), so
// including a record's header instantiates nothing.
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
//     // static constexpr bool objects_only = true;          // when the array form is refused too
//   };
//
// Keys are written in the order of `fields`. How each field reads:
//   field<&T::m>("k")         required, unless m is std::optional: then null or
//                             a missing key reads as absent (but in the array
//                             form the element must be there, null allowed)
//   .present()                an optional member whose key must be there (null
//                             still reads as absent)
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
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "json/codec.hpp"

namespace ombrel::json {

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
  // Read only from a JSON object, never from the array form.
  bool objects_only = false;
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

  constexpr FieldSpec present() const
    requires detail::kIsOptional<Type>
  {
    FieldSpec f = *this;
    f.presence = Presence::required;
    return f;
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
// record's codec with OMBREL_JSON_DECLARE_CODEC (json/codec.hpp) and keep
// the field table in the record's source file, so only that file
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
  static constexpr bool kObjectsOnly = [] {
    if constexpr (requires { Record<T>::objects_only; }) {
      return Record<T>::objects_only;
    } else {
      return false;
    }
  }();
  static constexpr RecordInfo kInfo{Record<T>::name, std::span<const FieldInfo>(Record<T>::fields), kDeny,
                                    kObjectsOnly};
  static_assert(std::size(Record<T>::fields) <= kMaxFields);

  static void read(Reader& r, T& out) { detail::read_record(r, kInfo, &out); }
  static void from_value(const Value& v, T& out) { detail::record_from_value(v, kInfo, &out); }
  static void write(Writer& w, const T& v) { detail::write_record(w, kInfo, &v); }
  static void to_value(const T& v, Value& out) { detail::record_to_value(kInfo, &v, out); }
};

template <class T>
  requires IsRecord<T>
struct Codec<T> : RecordCodec<T> {};

}  // namespace ombrel::json

// The source half of OMBREL_JSON_DECLARE_CODEC (json/codec.hpp): after the
// Record<T> declaration,
//
//   OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::Session);
//
// (or OMBREL_JSON_DEFINE_CODEC_FROM(T, Impl) to delegate to another codec).
#define OMBREL_JSON_DEFINE_CODEC_FROM(T, ...)                                                               \
  void ombrel::json::Codec<T>::read(::ombrel::json::Reader& r, T& out) { __VA_ARGS__::read(r, out); }       \
  void ombrel::json::Codec<T>::from_value(const ::ombrel::json::Value& v, T& out) {                         \
    __VA_ARGS__::from_value(v, out);                                                                        \
  }                                                                                                         \
  void ombrel::json::Codec<T>::write(::ombrel::json::Writer& w, const T& v) { __VA_ARGS__::write(w, v); }   \
  void ombrel::json::Codec<T>::to_value(const T& v, ::ombrel::json::Value& out) { __VA_ARGS__::to_value(v, out); }

#define OMBREL_JSON_DEFINE_RECORD_CODEC(...) \
  OMBREL_JSON_DEFINE_CODEC_FROM(__VA_ARGS__, ::ombrel::json::RecordCodec<__VA_ARGS__>)
