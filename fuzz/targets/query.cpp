// The query-record reader (also the sign-in form's body reader) over a few
// of the records routes declare, and the pair splitter under it: keys and
// values always come out as valid UTF-8, and a record either reads or names
// why in one line.

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "http/url/query.hpp"
#include "http/url/query_records.hpp"

namespace {

std::optional<std::string> check_pair(void*, std::string_view key, std::string_view value) {
  FUZZ_CHECK(ombrel::core::is_valid_utf8(key));
  FUZZ_CHECK(ombrel::core::is_valid_utf8(value));
  return std::nullopt;
}

template <class Record>
void read_as(std::string_view query) {
  auto read = ombrel::http::parse_query<Record>(query);
  if (!read) {
    FUZZ_CHECK(!read.error().empty());
    FUZZ_CHECK(ombrel::core::is_valid_utf8(read.error()));
  }
}

}  // namespace

OMBREL_FUZZ_TARGET {
  using namespace ombrel::http;
  const std::string_view query = ombrel::fuzz::as_text(data, size);
  FUZZ_CHECK(!query_detail::for_each_pair(query, &check_pair, nullptr).has_value());
  read_as<SessionListQuery>(query);
  read_as<KanbanEventsQuery>(query);
  read_as<TaskActivityQuery>(query);
  read_as<ManagedFileQuery>(query);
  read_as<BoardDeleteQuery>(query);
  read_as<LoginQuery>(query);
  return 0;
}
