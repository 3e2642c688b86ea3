#pragma once

// Request bodies of the session routes.

#include <optional>
#include <string>

#include "json/codec.hpp"

namespace ombrel::sessions {

// A body key that may be absent (leave the field), null (clear it) or a
// value; std::optional alone cannot keep the first two apart.
template <class T>
struct PatchField {
  enum class State : std::uint8_t { absent, null, value };
  State state = State::absent;
  T value{};

  bool absent() const { return state == State::absent; }
  bool is_null() const { return state == State::null; }
  bool has_value() const { return state == State::value; }
};

struct CreateSessionPayload {
  std::string name;
  std::optional<std::string> agent_id;  // absent or null: the default agent
};

struct UpdateSessionPayload {
  std::optional<std::string> name;  // null: no change
  std::optional<bool> archived;     // null: no change
  std::optional<bool> pinned;       // null: no change
  PatchField<std::string> provider_override;
  PatchField<std::string> model_override;
};

struct GenerateSessionNamePayload {
  std::optional<std::string> agent_id;  // absent or null: not checked
  std::string session_id;
  std::string first_message;
};

}  // namespace ombrel::sessions

template <class T>
struct ombrel::json::Codec<ombrel::sessions::PatchField<T>> {
  using F = ombrel::sessions::PatchField<T>;
  static void read(Reader& r, F& out) {
    if (r.peek() == 'n') {
      r.read_null();
      out.state = F::State::null;
      return;
    }
    Codec<T>::read(r, out.value);
    out.state = F::State::value;
  }
  static void from_value(const Value& v, F& out) {
    if (detail::is_null(v)) {
      out.state = F::State::null;
      return;
    }
    Codec<T>::from_value(v, out.value);
    out.state = F::State::value;
  }
  static void write(Writer& w, const F& v) {
    if (v.has_value()) {
      Codec<T>::write(w, v.value);
    } else {
      w.null();
    }
  }
  static void to_value(const F& v, Value& out) {
    if (v.has_value()) {
      Codec<T>::to_value(v.value, out);
    } else {
      detail::set_null(out);
    }
  }
};

OMBREL_JSON_DECLARE_CODEC(ombrel::sessions::CreateSessionPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::sessions::UpdateSessionPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::sessions::GenerateSessionNamePayload);
