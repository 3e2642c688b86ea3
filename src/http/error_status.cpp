#include "http/error_status.hpp"

#include "http/reply.hpp"

namespace ombrel::http {

ApiError ErrorStatuses::api_error(const core::Error& error) const {
  return ApiError{status(error.code), error.message};
}

Reply ErrorStatuses::reply(const core::Error& error) const {
  return error_response(status(error.code), error.message);
}

}  // namespace ombrel::http
