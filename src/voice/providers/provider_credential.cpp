#include "voice/providers/provider_credential.hpp"

#include "json/record.hpp"

template <>
struct ombrel::json::Record<ombrel::voice::ProviderCredential> {
  using T = ombrel::voice::ProviderCredential;
  static constexpr std::string_view name = "VoiceCredential";
  static constexpr FieldInfo fields[] = {
      field<&T::credential>("credential"),
      field<&T::expires_at>("expires_at"),
      field<&T::url>("url"),
  };
  static constexpr bool deny_unknown_fields = true;
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::voice::ProviderCredential);
