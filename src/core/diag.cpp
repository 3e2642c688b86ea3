#include "core/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/time/clock.hpp"
#include "core/diag_writer.hpp"
#include "core/service_context.hpp"
#include "core/text/text.hpp"

namespace ombrel::core {
namespace {

std::mutex g_redactor_mutex;
std::shared_ptr<const DiagRedactor> g_redactor;

std::shared_ptr<const DiagRedactor> current_redactor() {
  std::lock_guard lock(g_redactor_mutex);
  return g_redactor;
}

// Characters that would end or visually split a line.
bool breaks_line(char32_t c) { return is_control(c) || c == 0x2028 || c == 0x2029; }

void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char buf[16];
      const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
}

// Walks `text` and calls on_char(scalar, bytes) for every code point, with
// ill-formed subparts reported as U+FFFD.
template <class F>
void for_each_scalar(std::string_view text, F&& on_char) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = utf8_decode_at(text, i);
    on_char(step.scalar, step.valid ? text.substr(i, step.length) : std::string_view("\xEF\xBF\xBD"));
    i += step.length;
  }
}

bool needs_one_line_work(std::string_view text) {
  if (!is_valid_utf8(text) || contains_control(text)) return true;
  // U+2028 / U+2029 are E2 80 A8 / E2 80 A9.
  return text.find("\xE2\x80\xA8") != std::string_view::npos || text.find("\xE2\x80\xA9") != std::string_view::npos;
}

// One write(2) per line keeps lines whole for short lines; the mutex also
// keeps long ones (beyond PIPE_BUF, where a pipe may take them in parts)
// from interleaving with other threads of this process.
std::mutex g_write_mutex;

void write_all_stderr(std::string_view data) {
  std::lock_guard lock(g_write_mutex);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Redacts, keeps the line on one line and ends it: what every diagnostic line
// becomes before it is written, on whichever thread writes it.
void format_line(std::string_view line, std::string& out) {
  std::string text;
  if (auto redactor = current_redactor()) {
    try {
      text = (*redactor)(line);
    } catch (...) {
      // Writing the unredacted line could leak a secret; say only that a
      // line was lost.
      text = "[diag] redaction failed; line dropped";
    }
  } else {
    text.assign(line);
  }
  out.append(diag_one_line(text));
  out.push_back('\n');
}

// The service's one writer of standard error. Never destroyed: a thread it
// had to leave behind on a stalled reader may still use it at exit.
DiagWriter& service_writer() {
  static DiagWriter* const writer = new DiagWriter(real_clock(), format_line);
  return *writer;
}

}  // namespace

void set_diag_redactor(DiagRedactor redactor) {
  auto next = redactor ? std::make_shared<const DiagRedactor>(std::move(redactor)) : nullptr;
  std::lock_guard lock(g_redactor_mutex);
  g_redactor = std::move(next);
}

std::string diag_one_line(std::string_view text) {
  if (!needs_one_line_work(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for_each_scalar(text, [&](char32_t c, std::string_view bytes) {
    if (breaks_line(c)) {
      append_escaped(out, c);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::string diag_value(std::string_view value) {
  bool plain = !value.empty() && is_valid_utf8(value);
  if (plain) {
    for_each_scalar(value, [&](char32_t c, std::string_view) {
      if (c == '"' || c == '=' || is_white_space(c) || breaks_line(c)) plain = false;
    });
  }
  if (plain) return std::string(value);

  std::string out;
  out.reserve(value.size() + 8);
  out.push_back('"');
  for_each_scalar(value, [&](char32_t c, std::string_view bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.append(bytes);
    } else if (breaks_line(c)) {
      append_escaped(out, c);
    } else {
      out.append(bytes);
    }
  });
  out.push_back('"');
  return out;
}

void write_diag_line(std::string_view line) {
  if (service_writer().submit(line) != DiagSubmit::not_running) return;
  // No writer thread (a tool, a test, the service before it starts or after
  // it stopped): the caller writes, as a command-line program would.
  std::string out;
  format_line(line, out);
  write_all_stderr(out);
}

void diag(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 3);
  line.push_back('[');
  line.append(tag);
  line.append("] ");
  line.append(message);
  write_diag_line(line);
}

void diag_fatal(std::string_view message) {
  diag("FATAL", message);
  // The caller ends the process next; the line must be out by then.
  flush_diag();
}

void start_diag_writer() { service_writer().start(make_fd_diag_sink(STDERR_FILENO)); }

void stop_diag_writer() { service_writer().stop(); }

bool flush_diag() { return service_writer().flush(); }

DiagLine::DiagLine(std::string_view tag) {
  line_.reserve(96);
  line_.push_back('[');
  line_.append(tag);
  line_.push_back(']');
}

DiagLine& DiagLine::text(std::string_view text) {
  line_.push_back(' ');
  line_.append(diag_one_line(text));
  return *this;
}

DiagLine& DiagLine::kv(std::string_view key, std::string_view value) { return raw_kv(key, diag_value(value)); }

DiagLine& DiagLine::kv(std::string_view key, double value) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return raw_kv(key, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

DiagLine& DiagLine::raw_kv(std::string_view key, std::string_view value) {
  line_.push_back(' ');
  line_.append(key);
  line_.push_back('=');
  line_.append(value);
  return *this;
}

void DiagLine::emit() const { write_diag_line(line_); }

void DiagLine::emit(const DiagOutput& out) const { out.line(line_); }

DropCounter::DropCounter(std::string tag, std::chrono::steady_clock::duration interval)
    : tag_(std::move(tag)), interval_(interval) {}

void DropCounter::dropped(std::string_view reason) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    ++total_;
    ++unreported_;
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - last_report_ < interval_) return;
    line = "[" + tag_ + "] dropped " + std::to_string(unreported_) + " line(s) since the last report (" +
           std::to_string(total_) + " in all): " + std::string(reason);
    unreported_ = 0;
    reported_ = true;
    last_report_ = now;
  }
  write_diag_line(line);
}

std::uint64_t DropCounter::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace ombrel::core
