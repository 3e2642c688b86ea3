#include "redaction/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <string>

#include "core/diag.hpp"
#include "core/runtime/per_thread.hpp"

namespace ombrel::redaction {
namespace {

// Unicode White_Space (PropList.txt), as the inside of a bracket class.
constexpr std::string_view kWhiteSpaceItems =
    R"(\t-\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Generous: every built-in pattern runs in time linear in the subject, so
// this only stops a pattern that misbehaves, and then the call fails closed.
constexpr std::uint32_t kMatchLimit = 50'000'000;

// Per-thread match state: PCRE2 match data is not shareable between threads,
// and allocating it per call would put an allocation on every redaction.
struct ThreadScratch {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  ThreadScratch() {
    data = pcre2_match_data_create(RegexMatch::kGroups + 4, nullptr);
    context = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    if (data == nullptr || context == nullptr) {
      std::fputs("[FATAL] redaction: out of memory for regex match data\n", stderr);
      std::abort();
    }
    pcre2_set_match_limit(context, kMatchLimit);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadScratch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    if (jit_stack != nullptr) pcre2_jit_stack_free(jit_stack);
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
};

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Code() { pcre2_code_free(code); }
};

Regex::Regex(std::unique_ptr<Code> code) : code_(std::move(code)) {}
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::string translate_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 64);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      ++i;
      if (next == 's') {
        if (in_class) {
          out.append(kWhiteSpaceItems);
        } else {
          out.push_back('[');
          out.append(kWhiteSpaceItems);
          out.push_back(']');
        }
      } else {
        out.push_back('\\');
        out.push_back(next);
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      // A "]" right after "[" or "[^" is a literal member, not the end.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

core::Result<Regex> Regex::compile(std::string_view pattern, bool anchored) {
  const std::string translated = translate_pattern(pattern);
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  if (cctx == nullptr) return core::fail("out of memory compiling a redaction pattern");
  // "^" under (?m) means after a line feed, as in the rules' notation.
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  // An anchored form is only tried where the caller already knows a match
  // may start; PCRE2's own start-up checks (such as looking ahead for a
  // required character) would rescan the rest of the subject on every try.
  const std::uint32_t anchoring = anchored ? (PCRE2_ANCHORED | PCRE2_NO_START_OPTIMIZE) : 0u;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_CIRCUMFLEX | anchoring, &error, &offset, cctx);
  pcre2_compile_context_free(cctx);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(error, buf, sizeof buf);
    return core::fail(std::string(reinterpret_cast<const char*>(buf)) + " at offset " + std::to_string(offset));
  }
  auto holder = std::make_unique<Code>();
  holder->code = code;
  holder->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return Regex(std::move(holder));
}

Regex Regex::compile_or_die(std::string_view pattern, std::string_view failure_message, bool anchored) {
  auto compiled = compile(pattern, anchored);
  if (!compiled) {
    // The registry's own patterns compile before the diagnostic writer
    // redacts with them, so this line never waits on the registry it is
    // about.
    core::diag_fatal(std::string(failure_message) + ": " + compiled.error().message);
    std::abort();
  }
  return std::move(*compiled);
}

RegexFind Regex::find(std::string_view subject, std::size_t start, RegexMatch& out) const {
  if (start > subject.size()) return RegexFind::kNoMatch;
  ThreadScratch& s = core::thread_scratch<ThreadScratch>();
  const auto* ptr = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = 0;
  if (code_->jit) {
    rc = pcre2_jit_match(code_->code, ptr, subject.size(), start, 0, s.data, s.context);
  } else {
    rc = pcre2_match(code_->code, ptr, subject.size(), start, PCRE2_NO_UTF_CHECK, s.data, s.context);
  }
  if (rc == PCRE2_ERROR_NOMATCH) return RegexFind::kNoMatch;
  if (rc < 0) return RegexFind::kError;
  // rc == 0 means the ovector was too small for every group; the groups we
  // read are still filled in.
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
  const std::uint32_t pairs = pcre2_get_ovector_count(s.data);
  for (std::size_t i = 0; i < RegexMatch::kGroups; ++i) {
    if (i < pairs && ov[2 * i] != PCRE2_UNSET) {
      out.begin[i] = ov[2 * i];
      out.end[i] = ov[2 * i + 1];
    } else {
      out.begin[i] = std::string_view::npos;
      out.end[i] = std::string_view::npos;
    }
  }
  // \K can in principle report a start after the end; nothing here uses it
  // that way, so treat it as the engine failing.
  if (out.begin[0] > out.end[0] || out.end[0] > subject.size()) return RegexFind::kError;
  return RegexFind::kMatch;
}

}  // namespace ombrel::redaction
