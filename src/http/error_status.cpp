#include "http/error_status.hpp"

#include "http/reply.hpp"

namespace ombrel::http {

ApiError ErrorStatuses::api_error(const core::Error& error) const {
  return ApiError{status(error.code), error.message};
}

std::string ErrorStatuses::debug_text(const core::Error& error) const { return api_error_debug(api_error(error)); }

Reply ErrorStatuses::reply(const core::Error& error) const {
  return error_response(status(error.code), error.message);
}

}  // namespace ombrel::http
