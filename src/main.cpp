#include "api/run_server.hpp"
#include "core/diag.hpp"

#include <cstdio>
#include <string_view>

// The service takes no arguments: every setting is an environment variable.
// Anything on the command line is refused before anything starts, so that a
// hopeful `--help` never writes first-start credentials.
int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fputs("ombrel-server " OMBREL_VERSION "\n", stdout);
    return 0;
  }
  if (argc > 1) {
    // Before the writer thread exists: written at once.
    ombrel::core::write_diag_line(
        "usage: ombrel-server (no arguments; the settings are environment variables, see README.md)");
    return 2;
  }
  return ombrel::api::server_main();
}
