#include "approvals/socket/probe.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "records/work/approvals.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/runners/script_run.hpp"

namespace ombrel::approvals {

namespace {

constexpr std::string_view kProbeScript =
    "import json; from tovrin_cli.approval_ipc import probe; print(json.dumps(probe()))";

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<ApprovalProbeOutcome, std::string> probe_approval_protocol(const nlohmann::json& value) {
  const auto unsupported = std::unexpected(std::string(kApprovalProbeUnsupported));
  if (!value.is_object()) return unsupported;
  const auto protocol = value.find("protocol");
  if (protocol == value.end() || !protocol->is_string() || *protocol != records::kApprovalProtocol) return unsupported;
  // Exactly the integer 1: 1.0 and true are other promises.
  const auto version = value.find("version");
  if (version == value.end() || !version->is_number_integer() || *version != 1) return unsupported;
  const auto feature = value.find("feature");
  if (feature == value.end() || !feature->is_string() || *feature != "parent_process_approval_ipc") return unsupported;
  const auto choices = value.find("choices");
  if (choices == value.end() || *choices != nlohmann::json::array({"approve", "deny"})) return unsupported;

  ApprovalProbeOutcome outcome{std::string(records::kApprovalProtocol), records::kApprovalProtocolVersion,
                               "source_chat_required", false};
  if (auto source = value.find("source"); source != value.end() && source->is_string()) {
    outcome.source = source->get<std::string>();
  }
  if (auto available = value.find("available"); available != value.end() && available->is_boolean()) {
    outcome.available = available->get<bool>();
  }
  return outcome;
}

boost::asio::awaitable<std::expected<ApprovalProbeOutcome, std::string>> probe_approval_ipc_support(
    const tovrin::Layout& layout, std::chrono::steady_clock::duration limit) {
  const std::string& runtime = layout.approval_runtime_dir();
  const std::string python = layout.approval_interpreter();
  if (!is_regular_file(python)) co_return std::unexpected(std::string("Tovrin runtime Python is unavailable"));

  tovrin::ScriptRun probe;
  probe.interpreter = python;
  probe.inline_source = kProbeScript;
  probe.cwd = runtime;
  // The platform's module is outside this system; a hang must not hold the
  // launch or the status route for good.
  probe.deadline = limit;
  auto ran = co_await tovrin::run_script(std::move(probe));
  if (!ran) {
    switch (ran.error().kind) {
      case core::process::RunError::Kind::kTimedOut:
        co_return std::unexpected(std::string("Tovrin approval probe timed out"));
      case core::process::RunError::Kind::kSpawn:
        co_return std::unexpected("Tovrin approval probe failed to start: " + ran.error().message);
      default:
        co_return std::unexpected(std::string("Tovrin runtime does not expose approval_ipc.probe"));
    }
  }
  if (!ran->status.success()) co_return std::unexpected(std::string("Tovrin runtime does not expose approval_ipc.probe"));
  const auto parsed = nlohmann::json::parse(ran->stdout_bytes, nullptr, false);
  if (parsed.is_discarded()) co_return std::unexpected(std::string("Tovrin approval probe returned invalid JSON"));
  co_return probe_approval_protocol(parsed);
}

}  // namespace ombrel::approvals
