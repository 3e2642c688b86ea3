#include "support/codehost_fake.hpp"

#include <vector>

namespace ombrel::test {

namespace {

std::vector<std::string> codehost_args(bool tls) {
  if (!tls) return {};
  return {"--tls-ca-dir", TestTlsFiles::get().ca.parent_path().string()};
}

}  // namespace

// The provider fakes' launcher, pointed at the code host's own folder.
CodehostFake::CodehostFake(bool tls) : ProviderFakeProcess("../codehost/codehost.py", codehost_args(tls)) {}

}  // namespace ombrel::test
