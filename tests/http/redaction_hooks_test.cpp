#include "http/redaction_hooks.hpp"

#include <gtest/gtest.h>

#include "core/diag.hpp"
#include "http/reply.hpp"

namespace ombrel::http {
namespace {

TEST(RedactionHooks, ErrorRepliesAndDiagnosticLinesAreRedacted) {
  install_redaction_hooks();

  const http::Reply reply = http::error_response(400, "bad value token=abc in /srv/conf/app.yaml");
  ASSERT_NE(reply.text_body(), nullptr);
  EXPECT_EQ(*reply.text_body(), R"({"error":"bad value [REDACTED] in app.yaml"})");
  EXPECT_EQ(reply.status, 400);

  testing::internal::CaptureStderr();
  core::diag("test", "login failed for Authorization: Bearer abc.def at /srv/conf/app.yaml");
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, "[test] login failed for Authorization: [REDACTED] at /srv/conf/app.yaml\n");
}

}  // namespace
}  // namespace ombrel::http
