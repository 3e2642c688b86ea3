#include "brokers/config_files.hpp"

#include "core/crypto/crypto.hpp"
#include "core/files/fs.hpp"
#include "json/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

// The field tables. Every record refuses unknown keys; the codec refuses a
// repeated field, a missing required one and a mistyped value, reads the
// array form in field order, and allows only white space after the document.
template <>
struct ombrel::json::Record<ombrel::brokers::Binding> {
  using T = ombrel::brokers::Binding;
  static constexpr std::string_view name = "Binding";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::principal>("principal"),
      field<&T::capabilities>("capabilities"),
      field<&T::label>("label").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::brokers::Binding);

template <>
struct ombrel::json::Record<ombrel::brokers::FileConfig> {
  using T = ombrel::brokers::FileConfig;
  static constexpr std::string_view name = "FileConfig";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::version>("version"),
      field<&T::socket_path>("socket_path"),
      field<&T::owner_uid>("owner_uid"),
      field<&T::transport_key_base64>("transport_key_base64"),
      field<&T::identities>("identities"),
      field<&T::max_concurrency>("max_concurrency").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::brokers::FileConfig);

template <>
struct ombrel::json::Record<ombrel::brokers::IdentityPolicy> {
  using T = ombrel::brokers::IdentityPolicy;
  static constexpr std::string_view name = "IdentityPolicy";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::principal>("principal"),
      field<&T::capabilities>("capabilities"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::brokers::IdentityPolicy);

template <>
struct ombrel::json::Record<ombrel::brokers::VoiceIdentity> {
  using T = ombrel::brokers::VoiceIdentity;
  static constexpr std::string_view name = "VoiceIdentity";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::provider>("provider"),
      field<&T::sub>("sub"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::brokers::VoiceIdentity);

template <>
struct ombrel::json::Record<ombrel::brokers::ConfigFile> {
  using T = ombrel::brokers::ConfigFile;
  static constexpr std::string_view name = "ConfigFile";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::version>("version"),
      field<&T::socket_path>("socket_path"),
      field<&T::allowed_peer_uid>("allowed_peer_uid"),
      field<&T::socket_group_gid>("socket_group_gid"),
      field<&T::transport_key_base64>("transport_key_base64"),
      field<&T::owner_principal>("owner_principal"),
      field<&T::voice_identity>("voice_identity").or_default(),
      field<&T::identities>("identities"),
      field<&T::global_concurrency>("global_concurrency").or_default(),
      field<&T::per_peer_concurrency>("per_peer_concurrency").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::brokers::ConfigFile);

namespace ombrel::brokers {

TransportKey::~TransportKey() { core::wipe_secret(bytes_); }

std::expected<std::string, std::string_view> read_broker_config_file(const std::string& path,
                                                                      const ConfigFileReasons& reasons,
                                                                      core::FileSystem& files) {
  // Non-blocking and close-on-exec are added by the file module, so a FIFO
  // planted at the path cannot stall the start.
  auto opened = core::open_regular_file(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!opened) {
    // The module inspects the open file itself; anything but a regular file
    // is the regular-file check's refusal, which comes after the inspection.
    if (opened.error().message == core::kNotRegularFile) return std::unexpected(reasons.not_regular);
    return std::unexpected(reasons.cannot_open);
  }
  core::UniqueFd fd = std::move(*opened);
  struct stat st{};
  if (files.fstat(fd.get(), &st) != 0) return std::unexpected(reasons.cannot_inspect);
  if (!S_ISREG(st.st_mode)) return std::unexpected(reasons.not_regular);
  if ((st.st_mode & 07777) != 0600) return std::unexpected(reasons.bad_mode);
  if (st.st_uid != ::geteuid()) return std::unexpected(reasons.bad_owner);
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > kBrokerConfigMaxBytes) {
    return std::unexpected(reasons.too_large);
  }
  auto read = core::read_capped(fd.get(), kBrokerConfigMaxBytes, static_cast<std::size_t>(st.st_size));
  if (!read) return std::unexpected(reasons.cannot_read);
  if (read->too_long) {
    core::wipe_secret(read->bytes);
    return std::unexpected(reasons.read_too_long);
  }
  return std::move(read->bytes);
}

std::optional<std::pair<std::string_view, std::string_view>> split_identity_key(std::string_view key) {
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{key.substr(0, colon), key.substr(colon + 1)};
}

void make_capability_set(std::vector<std::string>& capabilities) {
  std::sort(capabilities.begin(), capabilities.end());
  capabilities.erase(std::unique(capabilities.begin(), capabilities.end()), capabilities.end());
}

}  // namespace ombrel::brokers
