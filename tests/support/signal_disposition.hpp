#pragma once

// A signal's disposition in this process set for a scope, so that children
// started meanwhile inherit it: a test that sends SIGHUP must not depend on
// whether the suite itself was started under nohup.

#include <csignal>

namespace ombrel::test {

class ScopedSignalDisposition {
 public:
  ScopedSignalDisposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction wanted{};
    wanted.sa_handler = handler;
    sigemptyset(&wanted.sa_mask);
    ::sigaction(signal_, &wanted, &previous_);
  }
  ~ScopedSignalDisposition() { ::sigaction(signal_, &previous_, nullptr); }
  ScopedSignalDisposition(const ScopedSignalDisposition&) = delete;
  ScopedSignalDisposition& operator=(const ScopedSignalDisposition&) = delete;

 private:
  int signal_;
  struct sigaction previous_{};
};

}  // namespace ombrel::test
