#include "json/codec.hpp"

#include <bitset>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace ombrel::json {

using detail::Failure;
using Kind = ReadError::Kind;

namespace {

bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

std::string struct_name(std::string_view name) { return "struct " + std::string(name); }

std::string struct_length_name(const RecordInfo& rec) {
  return "struct " + std::string(rec.name) + " with " + std::to_string(rec.fields.size()) + " elements";
}

std::vector<std::string_view> field_names(const RecordInfo& rec) {
  std::vector<std::string_view> names;
  names.reserve(rec.fields.size());
  for (const FieldInfo& f : rec.fields) names.push_back(f.name);
  return names;
}

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

struct Match {
  std::size_t index = kNoField;
  std::string_view key;  // the name as declared (the alias when one matched)
};

// Writers give keys in declaration order, so the field after the previous
// one is tried first.
Match find_field(const RecordInfo& rec, std::string_view key, std::size_t guess) {
  const auto& fields = rec.fields;
  if (guess < fields.size() && fields[guess].name == key) return {guess, fields[guess].name};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return {i, fields[i].name};
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (std::size_t a = 0; a < fields[i].alias_count; ++a) {
      if (fields[i].aliases[a] == key) return {i, fields[i].aliases[a]};
    }
  }
  return {};
}

using Seen = std::bitset<kMaxFields>;

// After the members: required keys must have been there; the others take
// their absent or default value. Returns the first missing required key.
const FieldInfo* settle_missing(const RecordInfo& rec, const Seen& seen, void* out) {
  for (std::size_t i = 0; i < rec.fields.size(); ++i) {
    if (seen[i]) continue;
    const FieldInfo& f = rec.fields[i];
    if (f.presence == Presence::required) return &f;
    if (f.apply_default) f.apply_default(out);
  }
  return nullptr;
}

void read_record_object(Reader& r, const RecordInfo& rec, void* out) {
  r.enter_object();
  Seen seen;
  std::size_t guess = 0;
  try {
    for (bool first = true; r.next_member(first); first = false) {
      std::string_view key = r.read_string_view();
      Match m = find_field(rec, key, guess);
      if (m.index == kNoField) {
        if (rec.deny_unknown_fields) {
          auto names = field_names(rec);
          throw r.pending(msg::unknown_field(key, names));
        }
        r.read_colon();
        r.skip_value();
        continue;
      }
      const FieldInfo& f = rec.fields[m.index];
      if (seen[m.index]) throw r.pending(msg::duplicate_field(f.name));
      seen.set(m.index);
      guess = m.index + 1;
      r.read_colon();
      try {
        f.read(r, out);
      } catch (Failure& e) {
        e.push_key(m.key);
        throw;
      }
    }
    if (const FieldInfo* missing = settle_missing(rec, seen, out)) throw r.pending(msg::missing_field(missing->name));
  } catch (Failure& e) {
    r.settle_object_failure(e);
    throw;
  }
  r.leave_object();
}

void read_record_array(Reader& r, const RecordInfo& rec, void* out) {
  r.enter_array();
  const auto& fields = rec.fields;
  try {
    std::size_t i = 0;
    for (; i < fields.size(); ++i) {
      if (!r.next_element(i == 0)) break;
      try {
        fields[i].read(r, out);
      } catch (Failure& e) {
        e.push_index(i);
        throw;
      }
    }
    if (i == fields.size()) {
      r.expect_array_end();
    } else {
      for (; i < fields.size(); ++i) {
        const FieldInfo& f = fields[i];
        if (f.presence != Presence::defaulted) throw r.pending(msg::invalid_length(i, struct_length_name(rec)));
        if (f.apply_default) f.apply_default(out);
      }
    }
  } catch (Failure& e) {
    r.settle_array_failure(e);
    throw;
  }
  r.leave_array();
}

}  // namespace

namespace detail {

// --- records ---------------------------------------------------------------

void read_record(Reader& r, const RecordInfo& rec, void* out) {
  int c = r.peek();
  if (c == '{') {
    read_record_object(r, rec, out);
  } else if (c == '[' && !rec.objects_only) {
    read_record_array(r, rec, out);
  } else {
    r.invalid_type(struct_name(rec.name));
  }
}

void record_from_value(const Value& v, const RecordInfo& rec, void* out) {
  const auto& fields = rec.fields;
  if (v.is_object()) {
    Seen seen;
    for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
      Match m = find_field(rec, key, 0);
      if (m.index == kNoField) {
        if (rec.deny_unknown_fields) {
          auto names = field_names(rec);
          throw_data(msg::unknown_field(key, names));
        }
        continue;
      }
      // Only an alias next to its key can repeat a field here.
      if (seen[m.index]) throw_data(msg::duplicate_field(fields[m.index].name));
      seen.set(m.index);
      try {
        fields[m.index].from_value(member, out);
      } catch (Failure& e) {
        e.push_key(key);
        throw;
      }
    }
    if (const FieldInfo* missing = settle_missing(rec, seen, out)) throw_data(msg::missing_field(missing->name));
    return;
  }
  if (v.is_array() && !rec.objects_only) {
    const auto& items = v.get_ref<const Value::array_t&>();
    std::size_t i = 0;
    for (; i < fields.size() && i < items.size(); ++i) {
      try {
        fields[i].from_value(items[i], out);
      } catch (Failure& e) {
        e.push_index(i);
        throw;
      }
    }
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (fields[j].presence != Presence::defaulted) throw_data(msg::invalid_length(j, struct_length_name(rec)));
      if (fields[j].apply_default) fields[j].apply_default(out);
    }
    if (items.size() > fields.size()) throw_data(msg::invalid_length(items.size(), "fewer elements in array"));
    return;
  }
  throw_data(msg::invalid_type(msg::given_value(v), struct_name(rec.name)));
}

void write_record(Writer& w, const RecordInfo& rec, const void* in) {
  w.begin_object();
  for (const FieldInfo& f : rec.fields) {
    if (!f.written || (f.omit && f.omit(in))) continue;
    w.plain_key(f.name);
    f.write(w, in);
  }
  w.end_object();
}

void record_to_value(const RecordInfo& rec, const void* in, Value& out) {
  out = Value::object();
  auto& members = out.get_ref<Value::object_t&>();
  for (const FieldInfo& f : rec.fields) {
    if (!f.written || (f.omit && f.omit(in))) continue;
    f.to_value(in, members[std::string(f.name)]);
  }
}

// --- choices ---------------------------------------------------------------

namespace {

std::size_t match_choice(std::span<const ChoiceEntry> entries, std::string_view text) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].text == text) return i;
  }
  return kNoField;
}

std::string unknown_choice(std::span<const ChoiceEntry> entries, std::string_view given) {
  std::vector<std::string_view> listed;
  for (const ChoiceEntry& e : entries) {
    if (e.listed) listed.push_back(e.text);
  }
  return msg::unknown_variant(given, listed);
}

}  // namespace

std::size_t read_choice(Reader& r, std::span<const ChoiceEntry> entries) {
  int c = r.peek();
  if (c == '"') {
    std::string_view text = r.read_string_view();
    std::size_t i = match_choice(entries, text);
    if (i == kNoField) r.fail_here(Kind::data, unknown_choice(entries, text));
    return i;
  }
  if (c == '{') {
    // {"spelling": null}
    r.enter_object();
    if (r.peek() != '"') r.invalid_type("variant identifier");
    std::string_view text = r.read_string_view();
    std::size_t i = match_choice(entries, text);
    if (i == kNoField) r.fail_here(Kind::data, unknown_choice(entries, text));
    r.read_colon();
    if (r.peek() == 'n') {
      r.read_null();
    } else {
      r.invalid_type("unit");
    }
    int end = r.peek();
    if (end == '}') {
      r.leave_object();
      return i;
    }
    if (end == -1) r.fail_at_peek(Kind::syntax, "EOF while parsing an object");
    r.fail_here(Kind::syntax, "expected value");
  }
  if (c == -1) r.fail_at_peek(Kind::syntax, "EOF while parsing a value");
  r.fail_at_peek(Kind::syntax, "expected value");
}

std::size_t choice_from(const Value& v, std::span<const ChoiceEntry> entries) {
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    std::size_t i = match_choice(entries, text);
    if (i == kNoField) throw_data(unknown_choice(entries, text));
    return i;
  }
  if (v.is_object()) {
    const auto& members = v.get_ref<const Value::object_t&>();
    if (members.size() != 1) throw_data(msg::invalid_value("map", "map with a single key"));
    const auto& [text, inner] = *members.begin();
    std::size_t i = match_choice(entries, text);
    if (i == kNoField) throw_data(unknown_choice(entries, text));
    if (!inner.is_null()) throw_data(msg::invalid_type(msg::given_value(inner), "unit"));
    return i;
  }
  throw_data(msg::invalid_type(msg::given_value(v), "string or map"));
}

void unwritable_choice() { throw std::invalid_argument("choice value without a written spelling"); }

// --- containers ------------------------------------------------------------

void read_array(Reader& r, void* ctx, ElementFn fn) {
  if (r.peek() != '[') r.invalid_type("a sequence");
  r.enter_array();
  try {
    std::size_t i = 0;
    for (bool first = true; r.next_element(first); first = false, ++i) {
      try {
        fn(r, ctx);
      } catch (Failure& e) {
        e.push_index(i);
        throw;
      }
    }
  } catch (Failure& e) {
    r.settle_array_failure(e);
    throw;
  }
  r.leave_array();
}

void array_from(const Value& v, void* ctx, ValueElementFn fn) {
  if (!v.is_array()) throw_data(msg::invalid_type(msg::given_value(v), "a sequence"));
  std::size_t i = 0;
  for (const Value& item : v.get_ref<const Value::array_t&>()) {
    try {
      fn(item, ctx);
    } catch (Failure& e) {
      e.push_index(i);
      throw;
    }
    ++i;
  }
}

void read_map(Reader& r, void* ctx, MemberFn fn) {
  if (r.peek() != '{') r.invalid_type("a map");
  r.enter_object();
  std::string key;
  try {
    for (bool first = true; r.next_member(first); first = false) {
      r.read_string(key);
      r.read_colon();
      try {
        fn(r, ctx, key);
      } catch (Failure& e) {
        e.push_key(key);
        throw;
      }
    }
  } catch (Failure& e) {
    r.settle_object_failure(e);
    throw;
  }
  r.leave_object();
}

void map_from(const Value& v, void* ctx, ValueMemberFn fn) {
  if (!v.is_object()) throw_data(msg::invalid_type(msg::given_value(v), "a map"));
  for (const auto& [key, item] : v.get_ref<const Value::object_t&>()) {
    try {
      fn(item, ctx, key);
    } catch (Failure& e) {
      e.push_key(key);
      throw;
    }
  }
}

// --- scalars ---------------------------------------------------------------

std::uint64_t read_unsigned(Reader& r, std::uint64_t max, std::string_view expected) {
  if (!starts_number(r.peek())) r.invalid_type(expected);
  Number n = r.read_number();
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      if (n.u > max) r.fail_here(Kind::data, msg::invalid_value(msg::given_unsigned(n.u), expected));
      return n.u;
    case Number::Kind::signed_integer:
      r.fail_here(Kind::data, msg::invalid_value(msg::given_signed(n.i), expected));
    case Number::Kind::floating: break;
  }
  r.fail_here(Kind::data, msg::invalid_type(msg::given_float(n.f), expected));
}

std::int64_t read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (!starts_number(r.peek())) r.invalid_type(expected);
  Number n = r.read_number();
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      if (n.u > static_cast<std::uint64_t>(max)) {
        r.fail_here(Kind::data, msg::invalid_value(msg::given_unsigned(n.u), expected));
      }
      return static_cast<std::int64_t>(n.u);
    case Number::Kind::signed_integer:
      if (n.i < min) r.fail_here(Kind::data, msg::invalid_value(msg::given_signed(n.i), expected));
      return n.i;
    case Number::Kind::floating: break;
  }
  r.fail_here(Kind::data, msg::invalid_type(msg::given_float(n.f), expected));
}

double read_double(Reader& r, std::string_view expected) {
  if (!starts_number(r.peek())) r.invalid_type(expected);
  Number n = r.read_number();
  switch (n.kind) {
    case Number::Kind::unsigned_integer: return static_cast<double>(n.u);
    case Number::Kind::signed_integer: return static_cast<double>(n.i);
    case Number::Kind::floating: break;
  }
  return n.f;
}

bool read_bool(Reader& r) {
  int c = r.peek();
  if (c != 't' && c != 'f') r.invalid_type("a boolean");
  return r.read_true_false();
}

void read_text(Reader& r, std::string& out) {
  if (r.peek() != '"') r.invalid_type("a string");
  r.read_string(out);
}

core::DateTime read_date_time(Reader& r) {
  static constexpr std::string_view kExpected = "an RFC 3339 formatted date and time string";
  if (r.peek() != '"') r.invalid_type(kExpected);
  auto t = core::parse_rfc3339(r.read_string_view());
  if (!t) r.fail_here(Kind::data, std::string(core::date_time_error_message(t.error())));
  return *t;
}

std::uint64_t unsigned_from(const Value& v, std::uint64_t max, std::string_view expected) {
  switch (v.type()) {
    case Value::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > max) throw_data(msg::invalid_value(msg::given_unsigned(u), expected));
      return u;
    }
    case Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      if (i < 0 || static_cast<std::uint64_t>(i) > max) throw_data(msg::invalid_value(msg::given_signed(i), expected));
      return static_cast<std::uint64_t>(i);
    }
    default: throw_data(msg::invalid_type(msg::given_value(v), expected));
  }
}

std::int64_t signed_from(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  switch (v.type()) {
    case Value::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(max)) throw_data(msg::invalid_value(msg::given_unsigned(u), expected));
      return static_cast<std::int64_t>(u);
    }
    case Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      if (i < min || i > max) throw_data(msg::invalid_value(msg::given_signed(i), expected));
      return i;
    }
    default: throw_data(msg::invalid_type(msg::given_value(v), expected));
  }
}

double double_from(const Value& v, std::string_view expected) {
  switch (v.type()) {
    case Value::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case Value::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case Value::value_t::number_float: return v.get<double>();
    default: throw_data(msg::invalid_type(msg::given_value(v), expected));
  }
}

bool bool_from(const Value& v) {
  if (!v.is_boolean()) throw_data(msg::invalid_type(msg::given_value(v), "a boolean"));
  return v.get<bool>();
}

void text_from(const Value& v, std::string& out) {
  if (!v.is_string()) throw_data(msg::invalid_type(msg::given_value(v), "a string"));
  out = v.get_ref<const std::string&>();
}

core::DateTime date_time_from(const Value& v) {
  if (!v.is_string()) {
    throw_data(msg::invalid_type(msg::given_value(v), "an RFC 3339 formatted date and time string"));
  }
  auto t = core::parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) throw_data(std::string(core::date_time_error_message(t.error())));
  return *t;
}

// --- building values -------------------------------------------------------

bool is_null(const Value& v) { return v.is_null(); }
bool is_object(const Value& v) { return v.is_object(); }
void set_null(Value& out) { out = nullptr; }
void set_text(Value& out, const std::string& v) { out = v; }
void set_bool(Value& out, bool v) { out = v; }
void set_signed(Value& out, std::int64_t v) { out = v; }
void set_unsigned(Value& out, std::uint64_t v) { out = v; }
void set_double(Value& out, double v) { out = v; }
void copy_value(Value& out, const Value& v) { out = v; }

void make_array(Value& out, std::size_t size) {
  out = Value::array();
  out.get_ref<Value::array_t&>().reserve(size);
}

void make_object(Value& out) { out = Value::object(); }

Value& append_element(Value& out) { return out.get_ref<Value::array_t&>().emplace_back(); }

Value& member_slot(Value& out, const std::string& key) { return out.get_ref<Value::object_t&>()[key]; }

// --- entry points ----------------------------------------------------------

std::optional<ReadError> read_whole(std::string_view text, void* out, ReadFn fn) {
  Reader r(text);
  try {
    fn(r, out);
    r.finish();
  } catch (Failure& f) {
    return to_read_error(std::move(f), text);
  }
  return std::nullopt;
}

std::optional<ReadError> read_whole_value(const Value& v, void* out, FromFn fn) {
  try {
    fn(v, out);
  } catch (Failure& f) {
    return to_read_error(std::move(f), {});
  }
  return std::nullopt;
}

bool attempt(Reader& r, void* out, ReadFn fn) {
  try {
    fn(r, out);
  } catch (Failure&) {
    return false;
  }
  return true;
}

bool attempt_value(const Value& v, void* out, FromFn fn) {
  try {
    fn(v, out);
  } catch (Failure&) {
    return false;
  }
  return true;
}

}  // namespace detail

std::expected<Value, ReadError> parse(std::string_view text) { return from_text<Value>(text); }

std::expected<nlohmann::ordered_json, ReadError> parse_ordered(std::string_view text) {
  std::expected<nlohmann::ordered_json, ReadError> out(std::in_place);
  if (auto e = detail::read_whole(text, &*out, [](Reader& r, void* p) {
        r.read_value(*static_cast<nlohmann::ordered_json*>(p));
      })) {
    return std::unexpected(std::move(*e));
  }
  return out;
}

}  // namespace ombrel::json
