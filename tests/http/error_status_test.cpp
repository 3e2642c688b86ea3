#include "http/error_status.hpp"

#include "http/reply.hpp"

#include <gtest/gtest.h>

namespace ombrel::http {
namespace {

using core::ErrorCode;

TEST(ErrorStatuses, CommonTableAnswersLowerFailuresAsTheServicesOwn) {
  const std::pair<ErrorCode, std::uint16_t> cases[] = {
      {ErrorCode::invalid_input, 400}, {ErrorCode::unauthenticated, 401}, {ErrorCode::forbidden, 403},
      {ErrorCode::not_found, 404},     {ErrorCode::conflict, 409},        {ErrorCode::too_large, 413},
      {ErrorCode::upstream, 502},      {ErrorCode::unavailable, 503},     {ErrorCode::timeout, 504},
      {ErrorCode::unspecified, 500},   {ErrorCode::exists, 500},          {ErrorCode::permission, 500},
      {ErrorCode::io, 500},            {ErrorCode::cancelled, 500},       {ErrorCode::task_failed, 500},
  };
  static_assert(std::size(cases) == core::kErrorCodeCount);
  for (const auto& [code, status] : cases) {
    EXPECT_EQ(common_error_statuses.status(code), status) << static_cast<int>(code);
  }
}

TEST(ErrorStatuses, OverridesReplaceOnlyTheirKindAndTheTextPassesThrough) {
  constexpr ErrorStatuses statuses{{ErrorCode::timeout, 408}, {ErrorCode::exists, 409}};
  EXPECT_EQ(statuses.status(ErrorCode::timeout), 408);
  EXPECT_EQ(statuses.status(ErrorCode::exists), 409);
  EXPECT_EQ(statuses.status(ErrorCode::not_found), 404);

  const ApiError e = statuses.api_error(core::Error{"no such run: r-1", ErrorCode::not_found});
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.message, "no such run: r-1");
  const Reply reply = statuses.reply(core::Error{"took too long", ErrorCode::timeout});
  EXPECT_EQ(reply.status, 408);
  EXPECT_NE(reply.buffered_body().find("took too long"), std::string_view::npos);
}

}  // namespace
}  // namespace ombrel::http
