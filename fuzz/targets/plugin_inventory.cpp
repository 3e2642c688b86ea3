// The installed plugin inventory as `tovrin plugins list --json` prints it:
// one array of objects with a name and a status, a version, description and
// source when given, other members skipped. Beyond "no crash" it checks
// that what reads, written back with only its five members (in another
// order, the optional ones left out when empty), reads as the same entries,
// and that an extra member or white space changes nothing while a second
// value after the array refuses it.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json/writer.hpp"
#include "plugins/runners.hpp"

namespace {

using namespace ombrel;

bool same(const std::vector<plugins::RuntimePluginListEntry>& a, const std::vector<plugins::RuntimePluginListEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].status != b[i].status || a[i].version != b[i].version ||
        a[i].description != b[i].description || a[i].source != b[i].source) {
      return false;
    }
  }
  return true;
}

void member(std::string& out, std::string_view key, const std::string& value) {
  json::append_quoted(out, key);
  out += ':';
  json::append_quoted(out, value);
  out += ',';
}

std::string written(const std::vector<plugins::RuntimePluginListEntry>& entries) {
  std::string out = " [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i > 0) out += ",\n";
    out += "{\"extra\":[{\"name\":1}],";
    if (!e.source.empty()) member(out, "source", e.source);
    if (!e.description.empty()) member(out, "description", e.description);
    if (!e.version.empty()) member(out, "version", e.version);
    member(out, "status", e.status);
    json::append_quoted(out, "name");
    out += ':';
    json::append_quoted(out, e.name);
    out += '}';
  }
  return out + "] \n";
}

}  // namespace

OMBREL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);
  const auto entries = plugins::read_plugin_inventory(text);
  if (!entries) return 0;
  const std::string again_text = written(*entries);
  const auto again = plugins::read_plugin_inventory(again_text);
  FUZZ_CHECK(again.has_value() && same(*again, *entries));
  FUZZ_CHECK(!plugins::read_plugin_inventory(again_text + "[]").has_value());
  return 0;
}
