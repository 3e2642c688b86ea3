// Record codec throughput on a synthetic store-like document (~10 MB):
// reading records straight from text, building free-form values, writing
// records and values; nlohmann::json's own parse and dump of the same text in
// the same run for comparison.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "json/record.hpp"

namespace {

namespace json = ombrel::json;
using ombrel::core::DateTime;

enum class Role { user, assistant, system, tool };

struct ToolCall {
  std::string id;
  std::string name;
  json::Value arguments;
  std::optional<std::string> result;
};

struct Attachment {
  std::string id;
  std::string filename;
  std::string content_type;
  std::string data_url;
  std::optional<std::string> stored_path;
};

struct Message {
  std::string id;
  std::string session_id;
  Role role = Role::user;
  std::string content;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  DateTime created_at;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::vector<Attachment>> attachments;
};

struct Session {
  std::string id;
  std::string name;
  std::string agent_id;
  DateTime created_at;
  DateTime updated_at;
  std::uint32_t message_count = 0;
  bool archived = false;
  std::optional<std::string> tovrin_session_id;
  std::optional<std::string> source;
  bool automation = false;
  bool pinned = false;
  std::optional<std::string> model_override;
  std::optional<DateTime> last_message_at;
  std::optional<std::string> last_message_preview;
};

struct Run {
  std::string run_id;
  std::string session_id;
  std::string status;
  std::string phase;
  DateTime started_at;
  DateTime updated_at;
  std::optional<DateTime> completed_at;
  std::optional<std::int32_t> exit_code;
  std::uint32_t provider_recovery_attempts = 0;
  std::uint32_t provider_recovery_max_attempts = 2;
  double cost = 0;
  std::vector<std::string> tags;
};

struct Store {
  std::unordered_map<std::string, Session> sessions;
  std::unordered_map<std::string, std::vector<Message>> messages;
  std::unordered_map<std::string, Run> chat_runs;
};

}  // namespace

namespace ombrel::json {

template <>
struct Choice<Role> {
  static constexpr Spelling<Role> spellings[] = {
      {Role::user, "user"}, {Role::assistant, "assistant"}, {Role::system, "system"}, {Role::tool, "tool"}};
};

template <>
struct Record<ToolCall> {
  static constexpr std::string_view name = "ToolCall";
  static constexpr FieldInfo fields[] = {
      field<&ToolCall::id>("id"),
      field<&ToolCall::name>("name"),
      field<&ToolCall::arguments>("arguments"),
      field<&ToolCall::result>("result"),
  };
};

template <>
struct Record<Attachment> {
  static constexpr std::string_view name = "ChatImageAttachment";
  static constexpr FieldInfo fields[] = {
      field<&Attachment::id>("id"),
      field<&Attachment::filename>("filename"),
      field<&Attachment::content_type>("content_type"),
      field<&Attachment::data_url>("data_url").or_default(),
      field<&Attachment::stored_path>("stored_path").omit_when_absent().or_default(),
  };
};

template <>
struct Record<Message> {
  static constexpr std::string_view name = "Message";
  static constexpr FieldInfo fields[] = {
      field<&Message::id>("id"),
      field<&Message::session_id>("session_id"),
      field<&Message::role>("role"),
      field<&Message::content>("content"),
      field<&Message::provider>("provider").omit_when_absent().or_default(),
      field<&Message::model>("model").omit_when_absent().or_default(),
      field<&Message::created_at>("created_at"),
      field<&Message::tool_calls>("tool_calls"),
      field<&Message::attachments>("attachments").omit_when_absent().or_default(),
  };
};

template <>
struct Record<Session> {
  static constexpr std::string_view name = "Session";
  static constexpr FieldInfo fields[] = {
      field<&Session::id>("id"),
      field<&Session::name>("name"),
      field<&Session::agent_id>("agent_id"),
      field<&Session::created_at>("created_at"),
      field<&Session::updated_at>("updated_at"),
      field<&Session::message_count>("message_count"),
      field<&Session::archived>("archived"),
      field<&Session::tovrin_session_id>("tovrin_session_id").or_default(),
      field<&Session::source>("source").omit_when_absent().or_default(),
      field<&Session::automation>("automation").or_default(),
      field<&Session::pinned>("pinned").or_default(),
      field<&Session::model_override>("model_override").omit_when_absent().or_default(),
      field<&Session::last_message_at>("last_message_at").omit_when_absent().or_default(),
      field<&Session::last_message_preview>("last_message_preview").omit_when_absent().or_default(),
  };
};

template <>
struct Record<Run> {
  static constexpr std::string_view name = "ChatRun";
  static constexpr FieldInfo fields[] = {
      field<&Run::run_id>("run_id"),
      field<&Run::session_id>("ombrel_session_id"),
      field<&Run::status>("status"),
      field<&Run::phase>("phase"),
      field<&Run::started_at>("started_at"),
      field<&Run::updated_at>("updated_at"),
      field<&Run::completed_at>("completed_at").omit_when_absent().or_default(),
      field<&Run::exit_code>("exit_code").omit_when_absent().or_default(),
      field<&Run::provider_recovery_attempts>("provider_recovery_attempts").or_default(),
      field<&Run::provider_recovery_max_attempts>("provider_recovery_max_attempts").or_default(),
      field<&Run::cost>("cost").or_default(),
      field<&Run::tags>("tags").or_default(),
  };
};

template <>
struct Record<Store> {
  static constexpr std::string_view name = "Store";
  static constexpr FieldInfo fields[] = {
      field<&Store::sessions>("sessions").or_default(),
      field<&Store::messages>("messages").or_default(),
      field<&Store::chat_runs>("chat_runs").or_default(),
  };
};

}  // namespace ombrel::json

namespace {

std::string uuid(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(36, '-');
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    s[static_cast<std::size_t>(i)] = kHex[rng() & 15];
  }
  return s;
}

std::string prose(std::mt19937_64& rng, std::size_t words) {
  static const char* kWords[] = {"the",    "agent", "wrote",  "a",        "patch", "for",   "résumé", "parser",
                                 "tests",  "pass",  "\"ok\"", "line\nbreak", "path/to/file.rs", "naïve", "→", "done"};
  std::string s;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) s.push_back(' ');
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

DateTime moment(std::mt19937_64& rng) {
  DateTime t;
  t.seconds = std::chrono::sys_seconds{std::chrono::seconds{1'760'000'000 + static_cast<std::int64_t>(rng() % 10'000'000)}};
  t.nanos = (rng() & 1) ? static_cast<std::uint32_t>(rng() % 1000) * 1'000'000u : 0u;
  return t;
}

Store make_store(std::size_t sessions) {
  std::mt19937_64 rng(42);
  Store store;
  for (std::size_t i = 0; i < sessions; ++i) {
    Session s;
    s.id = uuid(rng);
    s.name = prose(rng, 4);
    s.agent_id = "agent-" + std::to_string(rng() % 20);
    s.created_at = moment(rng);
    s.updated_at = moment(rng);
    s.archived = rng() % 5 == 0;
    if (rng() & 1) s.tovrin_session_id = uuid(rng);
    s.source = "ombrel";
    s.pinned = rng() % 7 == 0;
    if (rng() % 3 == 0) s.model_override = "gpt-5.5";
    s.last_message_at = moment(rng);
    s.last_message_preview = prose(rng, 12);

    std::vector<Message> msgs;
    std::size_t count = 4 + rng() % 12;
    for (std::size_t m = 0; m < count; ++m) {
      Message msg;
      msg.id = uuid(rng);
      msg.session_id = s.id;
      msg.role = m % 2 == 0 ? Role::user : Role::assistant;
      msg.content = prose(rng, 10 + rng() % 60);
      if (msg.role == Role::assistant) {
        msg.provider = "openai-codex";
        msg.model = "gpt-5.5";
        std::vector<ToolCall> calls;
        for (std::size_t c = rng() % 3; c > 0; --c) {
          ToolCall call;
          call.id = uuid(rng);
          call.name = "read_file";
          call.arguments = {{"path", "src/main.rs"}, {"limit", rng() % 4000}, {"offset", -1}, {"ratio", 0.25 * static_cast<double>(rng() % 9)},
                            {"flags", {true, false, nullptr}}};
          if (rng() & 1) call.result = prose(rng, 20);
          calls.push_back(std::move(call));
        }
        msg.tool_calls = std::move(calls);
      }
      msg.created_at = moment(rng);
      if (rng() % 10 == 0) {
        msg.attachments = std::vector<Attachment>{{uuid(rng), "shot.png", "image/png", "", "attachments/" + uuid(rng) + ".png"}};
      }
      msgs.push_back(std::move(msg));
    }
    s.message_count = static_cast<std::uint32_t>(msgs.size());
    store.messages.emplace(s.id, std::move(msgs));

    Run run;
    run.run_id = uuid(rng);
    run.session_id = s.id;
    run.status = "completed";
    run.phase = "done";
    run.started_at = moment(rng);
    run.updated_at = moment(rng);
    run.completed_at = moment(rng);
    run.exit_code = 0;
    run.provider_recovery_attempts = static_cast<std::uint32_t>(rng() % 3);
    run.cost = static_cast<double>(rng() % 100000) / 1000.0;
    run.tags = {"chat", "v3"};
    store.chat_runs.emplace(run.run_id, std::move(run));
    store.sessions.emplace(s.id, std::move(s));
  }
  return store;
}

struct Fixture {
  Store store;
  std::string text;
  nlohmann::json value;
  Fixture() {
    std::size_t sessions = 1000;
    for (;;) {
      store = make_store(sessions);
      text = json::to_text(store);
      if (text.size() >= 10'000'000) break;
      sessions = sessions * 10'000'000 / text.size() + 50;
    }
    value = nlohmann::json::parse(text);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_ReadRecords(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto store = json::from_text<Store>(f.text);
    if (!store) state.SkipWithError(store.error().text().c_str());
    benchmark::DoNotOptimize(store);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

void BM_ReadValue(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto v = json::parse(f.text);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(f.text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

void BM_WriteRecords(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::to_text(f.store);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteValue(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::dump(f.value);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_NlohmannDump(benchmark::State& state) {
  const auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = f.value.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
