#pragma once

// The serving mode of the HTTP benchmarks: an application on loopback with
// the runtime's workers, until SIGINT or SIGTERM asks for a graceful end.

#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>

#include "core/runtime/runtime.hpp"
#include "http/redaction/redaction_hooks.hpp"
#include "http/routing/router.hpp"
#include "http/server/server.hpp"

namespace ombrel::bench {

// `ready` runs once the port listens (with the port and the worker count),
// before anything is served; a bind failure ends with status 1.
inline int serve_until_signal(const char* name, http::Router app, std::uint16_t port,
                              const std::function<void(std::uint16_t, std::size_t)>& ready) {
  // Signals go to sigwait below, never to a worker thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  http::install_redaction_hooks();
  core::Runtime runtime;
  http::Server server(runtime, ombrel::core::real_clock(), std::move(app));
  if (auto bound = server.listen("127.0.0.1", port); !bound) {
    std::fprintf(stderr, "%s: %s\n", name, bound.error().message.c_str());
    return 1;
  }
  ready(server.port(), runtime.size());
  std::fflush(stdout);
  server.start();
  runtime.start();
  int sig = 0;
  sigwait(&signals, &sig);
  server.shutdown();
  server.wait();
  runtime.stop();
  runtime.join();
  return 0;
}

}  // namespace ombrel::bench
