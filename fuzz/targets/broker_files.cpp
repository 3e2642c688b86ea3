// The broker's own files: the account broker file, the owner broker file
// and the owner socket's admission record. The first byte of the input picks
// the reader, the rest is its text. Beyond "no crash" it checks that
// - every refusal is one of the reader's fixed reasons;
// - a file that loads, written back by the codec, loads again alike;
// - an admission record that parses, written to a lock file, reads back as
//   the same record.
//
// The owner file's socket directory must pass the directory walk, so the
// text "@DIR@" in an owner file stands for a private folder made once per
// run (group: the service's own, mode 0750).

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "brokers/account/account_config.hpp"
#include "brokers/config_files.hpp"
#include "brokers/owner/owner_config.hpp"
#include "brokers/owner/owner_socket.hpp"
#include "fuzz_check.hpp"
#include "json/codec.hpp"

namespace {

using namespace ombrel;

const std::set<std::string_view> kAccountReasons = {
    "account broker config is not valid v2 JSON", "unsafe account broker configuration",
    "transport key is not base64", "transport key must be at least 32 bytes", "invalid identity/capability mapping"};

const std::set<std::string_view> kOwnerReasons = {
    "config JSON is invalid",
    "config version must be 2",
    "socket path must be absolute",
    "socket path needs a parent",
    "transport ancestor unavailable",
    "transport path has a symlink or untrusted-writable ancestor",
    "socket directory unavailable",
    "socket directory must use the configured group and mode 0750 or stricter",
    "socket directory is unavailable",
    "socket directory must be owner-controlled and not symlinked",
    "one owner principal and at least one identity mapping are required",
    "identity must be provider:subject",
    "every identity must map to the sole owner principal",
    "identity contains an unknown capability",
    "transport key is not valid base64",
    "transport key must contain at least 32 bytes",
    "concurrency limits exceed broker maxima",
    "voice capabilities require an explicit owner voice identity",
    "owner voice identity must be an explicit verified OIDC principal",
    "HOME is required",
    "HOME must be absolute",
    "TOVRIN_HOME is inconsistent with running-server HOME"};

void account_file(std::string_view text) {
  const auto loaded = brokers::account_broker_settings_from_text(text);
  if (!loaded) {
    FUZZ_CHECK(kAccountReasons.contains(loaded.error()));
    return;
  }
  FUZZ_CHECK(loaded->settings != nullptr);
  const auto& settings = *loaded->settings;
  FUZZ_CHECK(settings.transport_key.bytes().size() >= brokers::kMinTransportKeyBytes);
  const auto file = json::from_text<brokers::FileConfig>(text);
  FUZZ_CHECK(file.has_value());
  const auto again = brokers::account_broker_settings_from_text(json::to_text(*file));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->settings->socket_path == settings.socket_path);
  FUZZ_CHECK(again->settings->owner_uid == settings.owner_uid);
  FUZZ_CHECK(again->settings->transport_key.bytes() == settings.transport_key.bytes());
  FUZZ_CHECK(again->settings->identities.size() == settings.identities.size());
  for (const auto& [identity, binding] : settings.identities) {
    const auto it = again->settings->identities.find(identity);
    FUZZ_CHECK(it != again->settings->identities.end());
    FUZZ_CHECK(it->second.principal == binding.principal && it->second.capabilities == binding.capabilities);
  }
}

// A folder the socket-directory walk accepts, or "" when none can be made
// here (then owner files stop at the walk).
const std::string& private_socket_dir() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::current_path() / ".fuzz-broker-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::string();
    ::chmod(pattern.c_str(), 0750);
    if (brokers::check_socket_directory(pattern, ::getegid())) {
      ::rmdir(pattern.c_str());
      return std::string();
    }
    std::atexit([] { ::rmdir(private_socket_dir().c_str()); });
    return pattern;
  }();
  return dir;
}

std::string with_dir(std::string_view text) {
  std::string out;
  constexpr std::string_view kMark = "@DIR@";
  for (std::size_t at = 0;;) {
    const auto found = text.find(kMark, at);
    out.append(text.substr(at, found - at));
    if (found == std::string_view::npos) return out;
    out += private_socket_dir();
    at = found + kMark.size();
  }
}

void owner_file(std::string_view input) {
  const std::string text = with_dir(input);
  const brokers::OwnerBrokerInputs inputs{std::nullopt, "/home/owner", "/home/owner/.tovrin"};
  const auto loaded = brokers::owner_broker_config_from_text(text, inputs);
  if (!loaded) {
    FUZZ_CHECK(kOwnerReasons.contains(loaded.error()));
    return;
  }
  const auto& state = *loaded->state;
  FUZZ_CHECK(loaded->file.transport_key_base64.empty());
  FUZZ_CHECK(state.transport_key.bytes().size() >= brokers::kMinTransportKeyBytes);
  FUZZ_CHECK(!state.identities.empty());
  auto file = json::from_text<brokers::ConfigFile>(text);
  FUZZ_CHECK(file.has_value());
  const auto again = brokers::owner_broker_config_from_text(json::to_text(*file), inputs);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->state->socket_path == state.socket_path);
  FUZZ_CHECK(again->state->owner_principal == state.owner_principal);
  FUZZ_CHECK(again->state->transport_key.bytes() == state.transport_key.bytes());
  FUZZ_CHECK(again->state->identities.size() == state.identities.size());
  for (const auto& [identity, policy] : state.identities) {
    const auto it = again->state->identities.find(identity);
    FUZZ_CHECK(it != again->state->identities.end());
    FUZZ_CHECK(it->second.principal == policy.principal && it->second.capabilities == policy.capabilities);
  }
}

// The lock file the record is written to and read from: one memory file
// for the run.
int record_file() {
  static const int fd = ::memfd_create("fuzz-admission-lock", MFD_CLOEXEC);
  return fd;
}

void admission_record(std::string_view text) {
  const auto record = brokers::parse_admission_record(text);
  if (!record) return;
  brokers::SocketIdentity identity;
  identity.device = record->device;
  identity.inode = record->inode;
  identity.ctime_sec = record->ctime_sec;
  identity.ctime_nsec = record->ctime_nsec;
  FUZZ_CHECK(record->names(identity));
  FUZZ_CHECK(record_file() >= 0);
  FUZZ_CHECK(brokers::write_admission_record(record_file(), identity).has_value());
  const auto again = brokers::read_admission_record(record_file());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *record);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data, size).substr(1);
  switch (data[0] % 3) {
    case 0:
      account_file(text);
      break;
    case 1:
      owner_file(text);
      break;
    default:
      admission_record(text);
      break;
  }
  return 0;
}
