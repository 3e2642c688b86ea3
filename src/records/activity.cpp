#include "records/activity.hpp"

namespace ombrel::records {

void append_bounded(ActivityList& feed, Activity entry, std::size_t max_entries) {
  feed.push_back(std::move(entry));
  if (feed.size() > max_entries) {
    feed.erase(feed.begin(), feed.begin() + static_cast<std::ptrdiff_t>(feed.size() - max_entries));
  }
}

}  // namespace ombrel::records
