#pragma once

// The context of the terminal tests that run real children: the real clock.

#include "core/service_context.hpp"
#include "support/service_context.hpp"

namespace ombrel::terminals {

inline const core::ServiceContext& real_time_context() {
  static const ombrel::test::TestServiceContext context(ombrel::test::TestServiceContext::Time::real);
  return context;
}

}  // namespace ombrel::terminals
