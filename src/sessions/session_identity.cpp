#include "sessions/session_identity.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "core/crypto/crypto.hpp"
#include "runs/run_records.hpp"
#include "runs/run_status.hpp"
#include "store/app_store.hpp"

namespace ombrel::sessions {

namespace {

bool is_automation(const records::Session& s) { return s.automation || s.automation_origin || s.mixed_automation; }

bool can_be_canonical(const records::Session& s) {
  return core::is_uuid_text(s.id) && s.source == "ombrel" && !is_automation(s);
}

bool is_repairable_duplicate(const records::Session& dup, const std::string& dup_id, const std::string& profile,
                             const std::string& native_session_id) {
  return dup.id == dup_id && (dup.source == "native-tovrin" || dup.source == "ombrel") && !is_automation(dup) &&
         runs::profile_name_for_agent(dup) == profile && dup.tovrin_session_id == native_session_id;
}

template <class T>
void keep_first_present(std::optional<T>& canonical, const std::optional<T>& duplicate) {
  if (!canonical) canonical = duplicate;
}

void merge_fields(records::Session& c, const records::Session& d) {
  c.created_at = std::min(c.created_at, d.created_at);
  c.updated_at = std::max(c.updated_at, d.updated_at);
  c.archived = c.archived || d.archived;
  c.pinned = c.pinned || d.pinned;
  keep_first_present(c.native_path, d.native_path);
  keep_first_present(c.actual_model, d.actual_model);
  keep_first_present(c.effective_model, d.effective_model);
  keep_first_present(c.context_summary, d.context_summary);
  // An absent time counts as earlier than any.
  if (d.model_switched_at && (!c.model_switched_at || *d.model_switched_at > *c.model_switched_at)) {
    c.model_switched_at = d.model_switched_at;
  }
  if (d.last_message_at && (!c.last_message_at || *d.last_message_at > *c.last_message_at)) {
    c.last_message_at = d.last_message_at;
    c.last_message_role = d.last_message_role;
    c.last_message_preview = d.last_message_preview;
  }
}

void merge_messages(store::AppStore& store, records::Session& canonical, std::vector<records::Message> duplicate) {
  auto& list = store.messages[canonical.id].edit();
  std::unordered_set<std::string> ids;
  ids.reserve(list.size() + duplicate.size());
  for (const auto& m : list) ids.insert(m.id);
  for (auto& m : duplicate) {
    // The canonical session's copy of a message wins.
    if (ids.insert(m.id).second) list.push_back(std::move(m));
  }
  for (auto& m : list) m.session_id = canonical.id;
  // A stable sort by time, then id: the position breaks the remaining ties.
  std::vector<std::size_t> order(list.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const records::Message& x = list[a];
    const records::Message& y = list[b];
    if (x.created_at != y.created_at) return x.created_at < y.created_at;
    if (x.id != y.id) return x.id < y.id;
    return a < b;
  });
  std::vector<records::Message> sorted;
  sorted.reserve(list.size());
  for (const std::size_t i : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
  canonical.message_count =
      static_cast<std::uint32_t>(std::min<std::size_t>(list.size(), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

bool reconcile_session_identity(store::AppStore& store, const std::string& session_id,
                                const std::string& native_session_id, const SessionSummaryRefresh& refresh_summary) {
  const auto canonical_it = store.sessions.find(session_id);
  if (canonical_it == store.sessions.end() || !can_be_canonical(canonical_it->second)) return false;
  const std::string profile = runs::profile_name_for_agent(canonical_it->second);
  const std::string dup_id = "native:" + profile + ":" + native_session_id;

  const auto dup_it = store.sessions.find(dup_id);
  const bool repairable = dup_it != store.sessions.end() && dup_id != session_id &&
                          is_repairable_duplicate(dup_it->second, dup_id, profile, native_session_id);
  const bool run_unfinished = std::any_of(store.chat_runs.begin(), store.chat_runs.end(), [&](const auto& entry) {
    const records::ChatRun& run = entry.second;
    return (run.ombrel_session_id == dup_id || run.ombrel_session_id == session_id) &&
           !runs::is_terminal_status(run.status);
  });

  if (repairable && !run_unfinished) {
    const records::Session duplicate = std::move(dup_it->second);
    store.sessions.erase(dup_it);
    std::vector<records::Message> dup_messages;
    if (const auto list = store.messages.find(dup_id); list != store.messages.end()) {
      dup_messages = std::move(list->second);
      store.messages.erase(list);
    }
    // Erasing another key leaves the canonical entry where it was.
    records::Session& canonical = canonical_it->second;
    merge_fields(canonical, duplicate);
    merge_messages(store, canonical, std::move(dup_messages));
    for (auto& [id, run] : store.chat_runs) {
      if (run.ombrel_session_id == dup_id) run.ombrel_session_id = session_id;
    }
    if (refresh_summary) refresh_summary(store, session_id);
  }

  records::Session& canonical = store.sessions.at(session_id);
  canonical.tovrin_session_id = native_session_id;
  canonical.source = "ombrel";
  return true;
}

}  // namespace ombrel::sessions
