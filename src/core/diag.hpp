#pragma once

// Diagnostics: plain lines on standard error, "[tag] free text key=value ...".
//
// Every line goes through write_diag_line, which applies the installed
// redactor, keeps the line on one line and writes it whole, so lines from
// different threads never interleave. In the service the writing is done by
// one thread of its own behind a bounded queue (diag_writer.hpp): a line
// costs its writer no system call, and a reader of standard error that stops
// reading costs lines, counted and reported, never the service's progress.
// Elsewhere (tools, tests) each line is written by the thread that logs it.

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ombrel::core {

class DiagOutput;

// Rewrites a whole line before it is written (secrets out). Installed once by
// the redaction subsystem; until then lines pass through unchanged. Passing
// an empty function removes the hook.
using DiagRedactor = std::function<std::string(std::string_view)>;
void set_diag_redactor(DiagRedactor redactor);

// The one writer. Redacts `line`, escapes anything that could break it
// into several lines (control characters, U+2028/U+2029, ill-formed UTF-8),
// appends a line feed and writes it to standard error (queued while the
// writer thread runs). Write failures (closed stderr) are ignored: a
// diagnostic must never stop the service.
void write_diag_line(std::string_view line);

// The writer thread. From the start on, lines are queued and written by it;
// whoever starts it stops it before the process exits: stop writes out what
// is queued, waiting at most 2 s for a reader that does not read, and lines
// written after it are written by their caller again.
void start_diag_writer();
void stop_diag_writer();

// Waits until every line written so far is out, at most 2 s; for a process
// about to end without stop_diag_writer (std::_Exit, abort). False when the
// bound passed first.
bool flush_diag();

// "[tag] message". Tags are given without brackets: "store-persist", "WARN".
void diag(std::string_view tag, std::string_view message);

// "[FATAL] message", out (or given up after 2 s) when this returns. Only
// writes; the caller decides how the process ends.
void diag_fatal(std::string_view message);

// How a value appears after "key=": unchanged when it is a plain word,
// otherwise in double quotes with \" \\ \n \r \t and \u{..} escapes.
std::string diag_value(std::string_view value);

// Free text made safe for one line: control characters and line separators
// become \n, \r, \t or \u{..}; ill-formed UTF-8 becomes U+FFFD.
std::string diag_one_line(std::string_view text);

// Builds "[tag] key=value key=value" lines:
//   DiagLine("store-persist").kv("reason", reason).kv("bytes", n).emit();
class DiagLine {
 public:
  explicit DiagLine(std::string_view tag);

  // Free text, appended as is apart from one-line escaping.
  DiagLine& text(std::string_view text);

  DiagLine& kv(std::string_view key, std::string_view value);
  DiagLine& kv(std::string_view key, const char* value) { return kv(key, std::string_view(value)); }
  DiagLine& kv(std::string_view key, const std::string& value) { return kv(key, std::string_view(value)); }
  DiagLine& kv(std::string_view key, bool value) { return raw_kv(key, value ? "true" : "false"); }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  DiagLine& kv(std::string_view key, T value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return raw_kv(key, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
  }
  DiagLine& kv(std::string_view key, double value);

  const std::string& str() const { return line_; }
  void emit() const;
  // The line on `out` (a service's context's diagnostic output).
  void emit(const DiagOutput& out) const;

 private:
  DiagLine& raw_kv(std::string_view key, std::string_view value);
  std::string line_;
};

// Counts the lines a best-effort log could not write, and says so on
// standard error at most once per interval: "[tag] dropped N line(s) since
// the last report (M in all): reason". The first drop is reported at once.
class DropCounter {
 public:
  explicit DropCounter(std::string tag, std::chrono::steady_clock::duration interval = std::chrono::seconds(60));
  void dropped(std::string_view reason);
  std::uint64_t total() const;

 private:
  std::string tag_;
  std::chrono::steady_clock::duration interval_;
  mutable std::mutex mutex_;
  std::uint64_t total_ = 0;
  std::uint64_t unreported_ = 0;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace ombrel::core
