#pragma once

// A committer over a bare store handle, for the code behind a committer seam
// (the session routines) in tests and benchmarks that have no store file: the
// mutation runs under the handle's write lock, and a change is then "saved"
// by `save` (none: every save succeeds).

#include <functional>

#include "core/error.hpp"
#include "store/app_store.hpp"
#include "store/commit.hpp"

namespace ombrel::test {

store::Committer handle_committer(store::StoreHandle store, std::function<core::Result<void>()> save = {});

}  // namespace ombrel::test
