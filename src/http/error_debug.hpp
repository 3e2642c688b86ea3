#pragma once

// The record form of an ApiError inside a diagnostic line, beside the
// tuple form of reply.hpp's api_error_debug.

#include <string>

#include "http/reply.hpp"

namespace ombrel::http {

// ApiError { message: "text", status: 500 }, the text quoted as
// api_error_debug quotes it.
std::string api_error_record_debug(const ApiError& e);

}  // namespace ombrel::http
