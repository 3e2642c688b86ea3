#include "http/redaction/redaction_hooks.hpp"

#include <gtest/gtest.h>

#include "core/diag.hpp"

namespace ombrel::http {
namespace {

TEST(RedactionHooks, DiagnosticLinesAreRedacted) {
  install_redaction_hooks();

  testing::internal::CaptureStderr();
  core::diag("test", "login failed for Authorization: Bearer abc.def at /srv/conf/app.yaml");
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "[test] login failed for Authorization: [REDACTED] at /srv/conf/app.yaml\n");
}

}  // namespace
}  // namespace ombrel::http
