// The run-event log: a run's JSON-lines file as the reader takes it (the
// input is the file's text), and the log's file name for a run id (the
// input's first line). Beyond "no crash" it checks that
// - the reader takes each line on its own: the file's events are those of
//   its lines read one by one;
// - an event read is either refused by the writer or written as one line
//   that reads back as one event and is written again byte for byte;
// - a credential planted in an event's payload never reaches its line;
// - the file name stays one safe name in the run-event folder.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "records/work/runs.hpp"
#include "store/logs/run_events.hpp"

namespace {

using namespace ombrel;

void check_file_name(std::string_view run_id) {
  const std::string name = store::run_events_file_name(run_id);
  FUZZ_CHECK(name.ends_with(".jsonl"));
  const std::string_view stem = std::string_view(name).substr(0, name.size() - 6);
  FUZZ_CHECK(!stem.empty() && stem != "." && stem != "..");
  for (char c : stem) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_');
  }
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);
  check_file_name(fuzz::split_first_line(text).first);

  const auto events = store::parse_run_event_lines(text);
  std::size_t from_lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    from_lines += store::parse_run_event_lines(text.substr(start, end - start)).size();
    start = end + 1;
  }
  FUZZ_CHECK(from_lines == events.size());

  for (const records::ChatRunEvent& event : events) {
    const auto line = store::encode_run_event_line(event);
    if (!line) continue;
    FUZZ_CHECK(line->find('\n') == std::string::npos);
    const auto back = store::parse_run_event_lines(*line);
    FUZZ_CHECK(back.size() == 1);
    FUZZ_CHECK(back[0].event_id == event.event_id && back[0].run_id == event.run_id && back[0].type == event.type);
    const auto again = store::encode_run_event_line(back[0]);
    FUZZ_CHECK(again.has_value() && *again == *line);
  }

  const std::string token = fuzz::planted_token(text);
  records::ChatRunEvent planted;
  planted.event_id = 1;
  planted.run_id = "run-1";
  planted.type = "detail";
  planted.payload = json::Value::object();
  planted.payload.get()["message"] = core::utf8_lossy(text) + "\nAuthorization: Bearer " + token + "\n";
  const auto line = store::encode_run_event_line(planted);
  FUZZ_CHECK(line.has_value());
  FUZZ_CHECK(line->find(token) == std::string::npos);
  return 0;
}
