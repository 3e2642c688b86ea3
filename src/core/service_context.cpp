#include "core/service_context.hpp"

#include <string>

#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/diag.hpp"
#include "core/files/fs.hpp"
#include "core/process/child_limit.hpp"
#include "core/process/spawn.hpp"

#include <string>

namespace ombrel::core {

namespace {

class ProcessDiagOutput final : public DiagOutput {
 public:
  void line(std::string_view text) const override { write_diag_line(text); }
};

}  // namespace

void DiagOutput::tagged(std::string_view tag, std::string_view message) const {
  std::string text;
  text.reserve(tag.size() + message.size() + 3);
  text.push_back('[');
  text.append(tag);
  text.append("] ");
  text.append(message);
  line(text);
}

const DiagOutput& process_diag_output() {
  static const ProcessDiagOutput output;
  return output;
}

ServiceContext real_service_context(std::shared_ptr<process::ChildRecorder> children, std::size_t workers) {
  return ServiceContext{real_clock(),
                        file_system(),
                        default_blocking_pool(),
                        process_diag_output(),
                        std::move(children),
                        std::make_shared<process::ChildLimit>(process::child_limit_for(workers))};
}

}  // namespace ombrel::core
