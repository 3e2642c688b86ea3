#pragma once

// The review module: review-comment links resolved through the code host.

#include <memory>
#include <utility>

#include "http/module.hpp"
#include "review/service.hpp"

namespace ombrel::review {

inline http::ModuleOf<ReviewService> review_module(const http::ModuleContext& context, ReviewSettings settings) {
  auto service = std::make_shared<ReviewService>(context.service, std::move(settings));
  return {http::service_module("review", service), service};
}

}  // namespace ombrel::review
