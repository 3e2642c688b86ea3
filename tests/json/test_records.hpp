#pragma once

// Small records that exercise every part of the field-table machinery.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "json/record.hpp"

namespace jt {

using ombrel::core::DateTime;

enum class Role { user, assistant, system, tool };

// "schedule" is read as scheduled and listed in errors; "sched" is read but
// not listed.
enum class Stage { triage, scheduled, done };

struct Attachment {
  std::string id;
  std::string filename;
  std::string data_url;
  std::optional<std::string> stored_path;
};

struct Message {
  std::string id;
  Role role = Role::user;
  std::string content;
  DateTime created_at;
  std::optional<std::vector<Attachment>> attachments;  // written null when absent
  std::optional<std::string> provider;                 // left out when absent
  bool pinned = false;
  std::uint32_t retries = 2;
  std::optional<std::string> reasoning;  // read, never written
  std::optional<Stage> stage;
};

// One value of a given form, for the per-form error tables.
template <class T>
struct One {
  T v{};
};

// Refuses unknown keys.
struct StrictThree {
  std::string a;
  std::string b;
  std::string c;
};
struct StrictTwo {
  std::string a;
  std::string b;
};
struct StrictOne {
  std::string a;
};
struct StrictNone {};

struct Audience : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
};

struct CronShape {
  std::string expr;
};
struct MinutesShape {
  std::uint32_t minutes = 0;
};
struct Schedule : std::variant<CronShape, MinutesShape> {
  using variant::variant;
};

struct Job {
  std::string id;
  Schedule schedule;
  std::optional<Audience> aud;
};

struct Collections {
  std::map<std::string, Attachment> sorted;
  std::unordered_map<std::string, std::uint32_t> counts;
  std::vector<std::vector<std::int64_t>> grid;
  ombrel::json::Value extra;
};

struct Renamed {
  std::string name;
  std::uint64_t size = 0;
};

inline std::string default_theme() { return "plain"; }
inline bool is_zero(std::uint64_t v) { return v == 0; }

struct Settings {
  std::string theme;  // default from default_theme()
  std::optional<std::string> url;
  bool auto_connect = true;
  std::size_t max_entries = 1000;
  std::vector<std::string> tags;
};

}  // namespace jt

namespace ombrel::json {

template <>
struct Choice<jt::Role> {
  static constexpr Spelling<jt::Role> spellings[] = {
      {jt::Role::user, "user"},
      {jt::Role::assistant, "assistant"},
      {jt::Role::system, "system"},
      {jt::Role::tool, "tool"},
  };
};

template <>
struct Choice<jt::Stage> {
  static constexpr Spelling<jt::Stage> spellings[] = {
      {jt::Stage::triage, "triage"},
      {jt::Stage::scheduled, "schedule", SpellingUse::alias},
      {jt::Stage::scheduled, "scheduled"},
      {jt::Stage::scheduled, "sched", SpellingUse::hidden},
      {jt::Stage::done, "done"},
  };
};

template <>
struct Record<jt::Attachment> {
  static constexpr std::string_view name = "Attachment";
  static constexpr FieldInfo fields[] = {
      field<&jt::Attachment::id>("id"),
      field<&jt::Attachment::filename>("filename"),
      field<&jt::Attachment::data_url>("data_url").or_default(),
      field<&jt::Attachment::stored_path>("stored_path").omit_when_absent().or_default(),
  };
};

template <>
struct Record<jt::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr FieldInfo fields[] = {
      field<&jt::Message::id>("id"),
      field<&jt::Message::role>("role"),
      field<&jt::Message::content>("content"),
      field<&jt::Message::created_at>("created_at"),
      field<&jt::Message::attachments>("attachments"),
      field<&jt::Message::provider>("provider").omit_when_absent().or_default(),
      field<&jt::Message::pinned>("pinned").or_default(),
      field<&jt::Message::retries>("retries").or_default(),
      field<&jt::Message::reasoning>("reasoning").never_written().or_default(),
      field<&jt::Message::stage>("stage").omit_when_absent().or_default(),
  };
};

template <class T>
struct Record<jt::One<T>> {
  static constexpr std::string_view name = "One";
  static constexpr FieldInfo fields[] = {field<&jt::One<T>::v>("v")};
};

template <>
struct Record<jt::StrictThree> {
  static constexpr std::string_view name = "StrictThree";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&jt::StrictThree::a>("a"),
      field<&jt::StrictThree::b>("b"),
      field<&jt::StrictThree::c>("c"),
  };
};

template <>
struct Record<jt::StrictTwo> {
  static constexpr std::string_view name = "StrictTwo";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&jt::StrictTwo::a>("a"),
      field<&jt::StrictTwo::b>("b"),
  };
};

template <>
struct Record<jt::StrictOne> {
  static constexpr std::string_view name = "StrictOne";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {field<&jt::StrictOne::a>("a")};
};

template <>
struct Record<jt::StrictNone> {
  static constexpr std::string_view name = "StrictNone";
  static constexpr bool deny_unknown_fields = true;
  static constexpr std::array<FieldInfo, 0> fields{};
};

template <>
struct Untagged<jt::Audience> {
  static constexpr std::string_view name = "Audience";
};

template <>
struct Record<jt::CronShape> {
  static constexpr std::string_view name = "CronShape";
  static constexpr FieldInfo fields[] = {field<&jt::CronShape::expr>("expr")};
};

template <>
struct Record<jt::MinutesShape> {
  static constexpr std::string_view name = "MinutesShape";
  static constexpr FieldInfo fields[] = {field<&jt::MinutesShape::minutes>("minutes")};
};

template <>
struct Untagged<jt::Schedule> {
  static constexpr std::string_view name = "Schedule";
};

template <>
struct Record<jt::Job> {
  static constexpr std::string_view name = "Job";
  static constexpr FieldInfo fields[] = {
      field<&jt::Job::id>("id"),
      field<&jt::Job::schedule>("schedule"),
      field<&jt::Job::aud>("aud").omit_when_absent().or_default(),
  };
};

template <>
struct Record<jt::Collections> {
  static constexpr std::string_view name = "Collections";
  static constexpr FieldInfo fields[] = {
      field<&jt::Collections::sorted>("sorted").or_default(),
      field<&jt::Collections::counts>("counts").or_default(),
      field<&jt::Collections::grid>("grid").or_default(),
      field<&jt::Collections::extra>("extra").or_default(),
  };
};

template <>
struct Record<jt::Renamed> {
  static constexpr std::string_view name = "Renamed";
  static constexpr FieldInfo fields[] = {
      field<&jt::Renamed::name>("name").alias("title").alias("label"),
      field<&jt::Renamed::size>("size").or_default().omit_when<&jt::is_zero>(),
  };
};

template <>
struct Record<jt::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr FieldInfo fields[] = {
      field<&jt::Settings::theme>("theme").or_default_with<&jt::default_theme>(),
      field<&jt::Settings::url>("url").or_default(),
      field<&jt::Settings::auto_connect>("auto_connect").or_default(),
      field<&jt::Settings::max_entries>("max_entries").with<UsizeCodec>().or_default(),
      field<&jt::Settings::tags>("tags").or_default().omit_when_empty(),
  };
};

}  // namespace ombrel::json
