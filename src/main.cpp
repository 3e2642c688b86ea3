#include "api/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  using namespace ombrel;
  if (auto guards = api::check_startup_environment(); !guards) {
    std::string line = "[FATAL] " + guards.error().message + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(api::kStartupRefusedExitStatus);
  }
  std::printf("Starting Tovrin Ombrel API server on port %u\n", static_cast<unsigned>(api::choose_api_port()));
  std::fflush(stdout);
  return 0;
}
