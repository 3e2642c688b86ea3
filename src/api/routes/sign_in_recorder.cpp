#include "api/routes/sign_in_recorder.hpp"

#include "audit/ledger/ledger.hpp"
#include "audit/ledger/record.hpp"
#include "core/crypto/crypto.hpp"

#include <boost/asio/awaitable.hpp>

namespace ombrel::api {

namespace asio = boost::asio;

auth::SignInRecorder ledger_sign_in_recorder(std::shared_ptr<audit::SecurityAuditLog> ledger) {
  return [ledger = std::move(ledger)](const auth::SignedSession& session) -> asio::awaitable<bool> {
    if (!ledger) co_return false;
    audit::AuditEvent event;
    event.request_id = core::uuid_v4();
    event.actor = audit::AuditActor{session.sub, session.email, session.provider};
    event.action = "auth.login";
    event.target = "session";
    event.result = "succeeded";
    event.source = "oidc";
    auto appended = co_await audit::append_security_audit_record(ledger, std::move(event));
    co_return appended.has_value();
  };
}

}  // namespace ombrel::api
