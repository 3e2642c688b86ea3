#pragma once

// Where authentication meets the security audit ledger: the record of a
// completed OpenID Connect sign-in.

#include <memory>

#include "auth/login/oidc.hpp"

namespace ombrel::audit {
class SecurityAuditLog;
}

namespace ombrel::api {

// The recorder that appends "auth.login" to the security audit ledger; false
// when it could not (the sign-in is then refused), or without a ledger.
auth::SignInRecorder ledger_sign_in_recorder(std::shared_ptr<audit::SecurityAuditLog> ledger);

}  // namespace ombrel::api
