#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ombrel::core {
namespace {

TEST(Error, ErrnoDecidesTheCodeAndIsKept) {
  struct Case {
    int error_number;
    ErrorCode code;
  };
  for (const Case& c : {Case{ENOENT, ErrorCode::not_found}, Case{EEXIST, ErrorCode::exists},
                        Case{EACCES, ErrorCode::permission}, Case{EPERM, ErrorCode::permission},
                        Case{ETIMEDOUT, ErrorCode::timeout}, Case{ECANCELED, ErrorCode::cancelled},
                        Case{EAGAIN, ErrorCode::unavailable}, Case{EINVAL, ErrorCode::invalid_input},
                        Case{EIO, ErrorCode::io}, Case{ENOSPC, ErrorCode::io}}) {
    const Result<void> r = fail_errno("open x", c.error_number);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code) << c.error_number;
    EXPECT_EQ(r.error().errno_value, c.error_number);
    EXPECT_EQ(r.error().message, "open x");
  }
}

TEST(Error, PlainRefusalsCarryNoErrno) {
  const Result<int> r = fail("OMBREL_X is required");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().errno_value, 0);
  const Result<int> t = fail("slow", ErrorCode::timeout);
  EXPECT_EQ(t.error().code, ErrorCode::timeout);
}

}  // namespace
}  // namespace ombrel::core
