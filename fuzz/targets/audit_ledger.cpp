// The ledger file reader and the record's line form: every record read
// writes to a line that reads back to the same record, and the chain check
// runs over whatever was read. The text-field checks and the denylist step
// run over the same bytes.

#include "audit/ledger/record.hpp"
#include "core/text/text.hpp"
#include "fuzz_check.hpp"

OMBREL_FUZZ_TARGET {
  using namespace ombrel;
  const std::string_view text = fuzz::as_text(data, size);

  if (auto records = audit::parse_audit_lines(text)) {
    for (const audit::AuditRecord& record : *records) {
      const std::string line = audit::serialize_audit_record(record);
      auto again = audit::parse_audit_lines(line);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(again->size() == 1);
      FUZZ_CHECK(again->front() == record);
      FUZZ_CHECK(audit::serialize_audit_record(again->front()) == line);
    }
    (void)audit::verify_audit_chain(*records);
  }

  if (core::is_valid_utf8(text)) FUZZ_CHECK(core::is_valid_utf8(audit::apply_audit_denylist(text)));
  FUZZ_CHECK(core::is_valid_utf8(audit::redact_audit_text(text)));
  if (auto field = audit::validate_audit_field(text, "target", audit::kFieldLimit)) {
    FUZZ_CHECK(core::is_valid_utf8(*field));
  }
  return 0;
}
