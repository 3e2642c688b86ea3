#pragma once

// Agents, agent groups, agent-platform instances and provider/model pairs, as
// the store keeps them and the agent routes send them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "json/held_value.hpp"

namespace ombrel::records {

// Text that never changes once made, shared by every copy of the record
// holding it: copying the record copies a pointer. An agent's avatar is a
// data URL of up to 700 KB, and the agent table is copied whole for every
// save and every listing. Reads and writes as a plain JSON string.
class SharedText {
 public:
  SharedText() : text_(empty_text()) {}
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(std::string_view text) : SharedText(std::string(text)) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const { return *text_; }
  operator std::string_view() const { return *text_; }
  bool empty() const { return text_->empty(); }
  std::size_t size() const { return text_->size(); }
  bool starts_with(std::string_view prefix) const { return text_->starts_with(prefix); }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return *a.text_ == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return *a.text_ == b; }
  friend bool operator==(const SharedText& a, const char* b) { return *a.text_ == b; }

 private:
  static const std::shared_ptr<const std::string>& empty_text();
  std::shared_ptr<const std::string> text_;
};

// A model provider and a model at that provider ("openai-codex", "gpt-5.5").
struct ModelDefaultPair {
  std::string provider;
  std::string model;

  friend bool operator==(const ModelDefaultPair&, const ModelDefaultPair&) = default;
};

enum class AgentState : std::uint8_t { online, working, idle, offline, error };

struct AgentStatus {
  std::string id;
  std::string name;
  AgentState state = AgentState::offline;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::vector<ModelDefaultPair> model_fallbacks;
  std::optional<std::string> current_task;
  std::uint32_t sub_agents_active = 0;
  core::DateTime last_seen;
  std::uint64_t uptime_seconds = 0;
  std::uint64_t message_count = 0;
  std::uint64_t tool_calls_count = 0;
  std::optional<SharedText> avatar;
  std::optional<std::string> bio;
  std::optional<std::string> role;
  std::vector<std::string> capabilities;
  std::optional<std::string> group_id;
  // Free metadata, written back unchanged; a JSON null reads as absent.
  std::optional<json::HeldValue> metadata;
};

struct AgentGroup {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::vector<std::string> agent_ids;
  core::DateTime created_at;
  core::DateTime updated_at;
};

enum class InstanceStatus : std::uint8_t { online, offline, unknown };

struct TovrinInstance {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> version;
  InstanceStatus status = InstanceStatus::unknown;
  core::DateTime last_seen;
};

// The store collections, keyed by agent id, group id and instance key. Their
// order on disk carries no meaning.
using AgentMap = std::unordered_map<std::string, AgentStatus>;

// The group table. Every access that could change it (any non-const one,
// taken as a change whether or not it makes one) and every assignment give
// it a new version, so a text built from the table can be reused for as
// long as its version stays the same. A version is an object of its own,
// compared by identity: whoever keeps one keeps it from being reused, and
// tables of the same version hold the same groups (a copy shares its
// source's until either of them changes). A table emptied by a move has no
// version and matches none.
class AgentGroupMap {
 public:
  using Map = std::unordered_map<std::string, AgentGroup>;
  using Version = std::shared_ptr<const void>;
  using key_type = Map::key_type;
  using mapped_type = Map::mapped_type;
  using value_type = Map::value_type;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;
  using size_type = Map::size_type;

  AgentGroupMap() { touch(); }
  AgentGroupMap(const AgentGroupMap&) = default;
  AgentGroupMap(AgentGroupMap&& other) noexcept
      : map_(std::move(other.map_)), version_(std::exchange(other.version_, nullptr)) {}
  AgentGroupMap& operator=(const AgentGroupMap& other) = default;
  AgentGroupMap& operator=(AgentGroupMap&& other) noexcept {
    map_ = std::move(other.map_);
    version_ = std::exchange(other.version_, nullptr);
    return *this;
  }

  const Version& version() const { return version_; }

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  size_type size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const_iterator find(const key_type& key) const { return map_.find(key); }
  bool contains(const key_type& key) const { return map_.contains(key); }
  const mapped_type& at(const key_type& key) const { return map_.at(key); }

  iterator begin() {
    touch();
    return map_.begin();
  }
  iterator end() { return map_.end(); }
  iterator find(const key_type& key) {
    touch();
    return map_.find(key);
  }
  mapped_type& at(const key_type& key) {
    touch();
    return map_.at(key);
  }
  mapped_type& operator[](const key_type& key) {
    touch();
    return map_[key];
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const key_type& key, Args&&... args) {
    touch();
    return map_.try_emplace(key, std::forward<Args>(args)...);
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    touch();
    return map_.emplace(std::forward<Args>(args)...);
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(const key_type& key, V&& value) {
    touch();
    return map_.insert_or_assign(key, std::forward<V>(value));
  }
  size_type erase(const key_type& key) {
    touch();
    return map_.erase(key);
  }
  iterator erase(const_iterator at) {
    touch();
    return map_.erase(at);
  }
  void clear() {
    touch();
    map_.clear();
  }
  void reserve(size_type n) { map_.reserve(n); }

 private:
  void touch() { version_ = std::make_shared<char>(); }

  Map map_;
  Version version_;
};

using InstanceMap = std::unordered_map<std::string, TovrinInstance>;

}  // namespace ombrel::records

template <>
struct ombrel::json::Codec<ombrel::records::SharedText> {
  static void read(Reader& r, records::SharedText& out) {
    std::string text;
    detail::read_text(r, text);
    out = records::SharedText(std::move(text));
  }
  static void from_value(const Value& v, records::SharedText& out) {
    std::string text;
    detail::text_from(v, text);
    out = records::SharedText(std::move(text));
  }
  static void write(Writer& w, const records::SharedText& v) { w.string(v.str()); }
  static void to_value(const records::SharedText& v, Value& out) { detail::set_text(out, v.str()); }
};

OMBREL_JSON_DECLARE_CODEC(ombrel::records::ModelDefaultPair);

template <>
struct ombrel::json::Choice<ombrel::records::AgentState> {
  using E = ombrel::records::AgentState;
  static constexpr Spelling<E> spellings[] = {
      {E::online, "online"}, {E::working, "working"}, {E::idle, "idle"}, {E::offline, "offline"}, {E::error, "error"},
  };
};

template <>
struct ombrel::json::Choice<ombrel::records::InstanceStatus> {
  using E = ombrel::records::InstanceStatus;
  static constexpr Spelling<E> spellings[] = {
      {E::online, "online"},
      {E::offline, "offline"},
      {E::unknown, "unknown"},
  };
};

OMBREL_JSON_DECLARE_CODEC(ombrel::records::AgentStatus);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::AgentGroup);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TovrinInstance);
