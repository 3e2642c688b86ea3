#pragma once

// The start-up guards: the checks that run before anything is shared or
// served. Each refusal is a message that the entry point writes after
// "[FATAL] " before ending the process with status 78.

#include "api/config.hpp"
#include "core/env/env_lookup.hpp"
#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::api {

inline constexpr int kStartupRefusedExitStatus = 78;

// Whether two paths name the same directory: lexically equal, or both resolve
// to the same canonical path.
bool same_directory(std::string_view a, std::string_view b);

// The value of an environment variable that must hold an absolute path.
core::Result<std::string> required_absolute_dir_env(const char* name);

// Runs the environment guards in their fixed order; the first refusal wins.
// The configuration they checked, with the store path and the duration
// scale, without the port (choose_api_port) and the subsystems' settings
// (resolve_service_settings).
core::Result<ServiceConfig> check_startup_environment();

// The subsystems' settings read through `env` into `config`: the platform's
// layout, the gateway registry's path, the live voice switch and the chat
// transport. Fails, with the layout's text, only when no home directory can
// be found.
core::Result<void> resolve_service_settings(ServiceConfig& config, const core::EnvLookup& env);

// OMBREL_API_PORT when it is an optional "+" and digits in 0..65535, else 8080.
std::uint16_t choose_api_port();

// A free port the kernel picked on an address, held bound (with address
// reuse, never listening) until released. Port 0 asks for any free port:
// picked at the start, the one port is what the start line, the default
// public URL with its trusted origin and the listener all name. Held, no
// other socket is given it; the server's listener, with address reuse too,
// binds it beside the holder, which then lets it go.
class PortReservation {
 public:
  PortReservation() = default;
  PortReservation(PortReservation&& other) noexcept;
  PortReservation& operator=(PortReservation&& other) noexcept;
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  ~PortReservation();

  // Nothing when `host` (a numeric address) cannot be bound.
  static std::optional<PortReservation> on(const std::string& host);
  std::uint16_t port() const { return port_; }
  void release();

 private:
  PortReservation(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace ombrel::api
