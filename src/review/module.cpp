#include "review/module.hpp"

#include <utility>

namespace ombrel::review {

http::ModuleOf<ReviewService> review_module(const http::ModuleContext& context, ReviewSettings settings) {
  auto service = std::make_shared<ReviewService>(context.service, std::move(settings));
  return {http::service_module("review", service), service};
}

}  // namespace ombrel::review
