#pragma once

// Table-driven checks for wire records: each row is one rule of a record,
// shown as the text it reads and the text it writes back, or the exact error
// text (message and position) that it is refused with.
//
//   record_table::expect_writes<Session>({
//       {"optional keys left out", R"({...})", R"({...})"},
//   });
//   record_table::expect_refusals<Session>({
//       {"archived has no default", R"({...})", "missing field `archived` at line 1 column 120"},
//   });
//
// A written row also checks that the in-memory reader gives the same record
// and that what is written reads back to the same text; a refusal row also
// checks that the in-memory reader refuses the value with the same message,
// without a position (see expect_refusals for the exceptions).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace record_table {

struct WriteRow {
  const char* rule;      // what the row shows
  std::string_view in;   // JSON text read
  std::string_view out;  // compact text written back
};

struct RefusalRow {
  const char* rule;
  std::string_view in;
  std::string_view error;  // ReadError::text(): message and position
};

template <class T>
void expect_writes(std::initializer_list<WriteRow> rows) {
  namespace json = ombrel::json;
  for (const WriteRow& row : rows) {
    SCOPED_TRACE(row.rule);
    auto read = json::from_text<T>(row.in);
    if (!read) {
      ADD_FAILURE() << "refused: " << read.error().text() << "\n  input: " << row.in;
      continue;
    }
    std::string written = json::to_text(*read);
    EXPECT_EQ(written, row.out) << "input: " << row.in;

    auto again = json::from_text<T>(written);
    if (again) {
      EXPECT_EQ(json::to_text(*again), written) << "written text does not read back to itself";
    } else {
      ADD_FAILURE() << "written text does not read: " << again.error().text();
    }

    auto value = json::parse(row.in);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    auto from_value = json::from_value<T>(*value);
    if (from_value) {
      EXPECT_EQ(json::to_text(*from_value), row.out) << "in-memory reader differs";
    } else {
      ADD_FAILURE() << "in-memory reader refused: " << from_value.error().text();
    }
  }
}

template <class T>
void expect_refusals(std::initializer_list<RefusalRow> rows) {
  namespace json = ombrel::json;
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.rule);
    auto read = json::from_text<T>(row.in);
    if (read) {
      ADD_FAILURE() << "accepted, wrote " << json::to_text(*read) << "\n  input: " << row.in;
      continue;
    }
    EXPECT_EQ(read.error().text(), row.error) << "input: " << row.in;

    // The same value from memory fails with the same message (no position).
    // Not for syntax errors (a choice given as a number is one in text, a
    // type error in memory), nor for a repeated key, which a parsed value
    // cannot hold.
    if (read.error().is_syntax() || read.error().message.starts_with("duplicate field")) continue;
    auto value = json::parse(row.in);
    if (!value) continue;
    auto from_value = json::from_value<T>(*value);
    if (from_value) {
      ADD_FAILURE() << "in-memory reader accepted: " << json::to_text(*from_value);
    } else {
      EXPECT_EQ(from_value.error().message, read.error().message) << "in-memory reader's message differs";
    }
  }
}

}  // namespace record_table
