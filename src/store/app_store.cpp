#include "store/app_store.hpp"

#include <algorithm>
#include <atomic>

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::store::AppStore> {
  using T = ombrel::store::AppStore;
  static constexpr std::string_view name = "AppStore";
  // A present member is never defaulted: null or the wrong kind is an error.
  static constexpr FieldInfo fields[] = {
      field<&T::config>("config").or_default_with<&ombrel::records::default_app_config>(),
      field<&T::agents>("agents").or_default(),
      field<&T::sessions>("sessions").or_default(),
      field<&T::messages>("messages").or_default(),
      field<&T::chat_runs>("chat_runs").or_default(),
      field<&T::chat_run_events>("chat_run_events").or_default().omit_when_empty(),
      field<&T::chat_steering>("chat_steering").or_default(),
      field<&T::task_activity_runs>("task_activity_runs").or_default(),
      field<&T::task_activity_events>("task_activity_events").or_default(),
      field<&T::tasks>("tasks").or_default(),
      field<&T::activities>("activities").or_default(),
      field<&T::notes>("notes").or_default(),
      field<&T::instances>("instances").or_default(),
      field<&T::groups>("groups").or_default(),
      field<&T::cron_jobs>("cron_jobs").or_default(),
      field<&T::cron_runs>("cron_runs").or_default(),
      field<&T::rules>("rules").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::store::AppStore);

namespace ombrel::store {

AppStore default_app_store() { return AppStore{}; }

std::expected<AppStore, json::ReadError> deserialize_app_store(std::string_view text) {
  auto store = json::from_text<AppStore>(text);
  if (store) store->task_activity_index = build_task_activity_index(store->task_activity_runs, store->task_activity_events);
  return store;
}

std::string serialize_app_store(const AppStore& store) {
  std::string out;
  serialize_app_store(store, out);
  return out;
}

void serialize_app_store(const AppStore& store, std::string& out) {
  out.clear();
  json::append_text(out, store);
}

StoreHandle make_store_handle(AppStore store) { return std::make_shared<StoreCell>(std::move(store)); }

}  // namespace ombrel::store
