#pragma once

// The review module: review-comment links resolved through the code host.

#include <memory>

#include "http/module.hpp"
#include "review/service.hpp"

namespace ombrel::review {

http::ModuleOf<ReviewService> review_module(const http::ModuleContext& context, ReviewSettings settings);

}  // namespace ombrel::review
