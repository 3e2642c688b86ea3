#pragma once

// Query records: a route declares the keys it reads from the query string and
// their types once; reading either fills the record or gives the plain-text
// 400 every route answers for a query string that does not fit.
//
//   struct LimitQuery {
//     std::optional<std::uint64_t> limit;
//     static constexpr auto query_fields() { return std::tuple{query_field("limit", &LimitQuery::limit)}; }
//   };
//   auto q = read_query<LimitQuery>(request);
//   if (!q) co_return std::move(q.error());
//
// Field types: std::string (required text), std::uint64_t / std::int64_t
// (required integers), bool (a flag that is false when absent), and
// std::optional of any of these (absent stays empty).

#include "http/reply.hpp"
#include "http/request.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ombrel::http {

template <class Record, class T>
struct QueryField {
  std::string_view name;
  T Record::*member;
};

template <class Record, class T>
constexpr QueryField<Record, T> query_field(std::string_view name, T Record::*member) {
  return {name, member};
}

namespace query_detail {

// The converters; on failure the message of the list every route shares.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text);
std::expected<std::int64_t, std::string> parse_signed(std::string_view text);
std::expected<bool, std::string> parse_flag(std::string_view text);

std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);

// Splits at "&" (empty pieces skipped), then at the first "="; decodes "+"
// and percent escapes; replaces ill-formed UTF-8 with U+FFFD. Calls
// visit(context, key, value) for each piece until it returns an error.
using PairVisitor = std::optional<std::string> (*)(void* context, std::string_view key, std::string_view value);
std::optional<std::string> for_each_pair(std::string_view query, PairVisitor visit, void* context);

template <class T>
struct FieldTraits;
template <>
struct FieldTraits<std::string> {
  static std::expected<std::string, std::string> convert(std::string_view v) { return std::string(v); }
};
template <>
struct FieldTraits<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> convert(std::string_view v) { return parse_unsigned(v); }
};
template <>
struct FieldTraits<std::int64_t> {
  static std::expected<std::int64_t, std::string> convert(std::string_view v) { return parse_signed(v); }
};
template <>
struct FieldTraits<bool> {
  static std::expected<bool, std::string> convert(std::string_view v) { return parse_flag(v); }
};

template <class T>
struct FieldKind {
  using value_type = T;
  // A plain flag defaults to false; every other plain type must be present.
  static constexpr bool required = !std::is_same_v<T, bool>;
};
template <class T>
struct FieldKind<std::optional<T>> {
  using value_type = T;
  static constexpr bool required = false;
};

template <class Record>
struct ParseState {
  Record record{};
  std::array<bool, std::tuple_size_v<decltype(Record::query_fields())>> seen{};
};

template <class Record>
std::optional<std::string> visit_pair(void* context, std::string_view key, std::string_view value) {
  auto& state = *static_cast<ParseState<Record>*>(context);
  static constexpr auto fields = Record::query_fields();
  std::optional<std::string> error;
  bool matched = false;
  auto try_field = [&](std::size_t index, const auto& field) {
    if (matched || field.name != key) return;
    matched = true;
    if (state.seen[index]) {
      error = duplicate_field(key);
      return;
    }
    state.seen[index] = true;
    using Member = std::remove_cvref_t<decltype(state.record.*(field.member))>;
    auto converted = FieldTraits<typename FieldKind<Member>::value_type>::convert(value);
    if (!converted) {
      error = std::move(converted.error());
      return;
    }
    state.record.*(field.member) = std::move(*converted);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (try_field(I, std::get<I>(fields)), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
  return error;
}

}  // namespace query_detail

// Reads a query string (the text after "?") into a record, or the failure
// message ("duplicate field `board`", "cannot parse integer from empty
// string", ...). Unknown keys are ignored; reading stops at the first failure.
template <class Record>
std::expected<Record, std::string> parse_query(std::string_view query) {
  query_detail::ParseState<Record> state;
  if (auto error = query_detail::for_each_pair(query, &query_detail::visit_pair<Record>, &state)) {
    return std::unexpected(std::move(*error));
  }
  static constexpr auto fields = Record::query_fields();
  std::optional<std::string> missing;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto check = [&](std::size_t index, const auto& field) {
      using Member = std::remove_cvref_t<decltype(state.record.*(field.member))>;
      if (!missing && query_detail::FieldKind<Member>::required && !state.seen[index]) {
        missing = query_detail::missing_field(field.name);
      }
    };
    (check(I, std::get<I>(fields)), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
  if (missing) return std::unexpected(std::move(*missing));
  return std::move(state.record);
}

// The plain-text 400 answered for a query string that does not fit a record.
Reply query_rejection(std::string_view message);

template <class Record>
std::expected<Record, Reply> read_query(const Request& request) {
  auto parsed = parse_query<Record>(request.query());
  if (!parsed) return std::unexpected(query_rejection(parsed.error()));
  return std::move(*parsed);
}

}  // namespace ombrel::http
