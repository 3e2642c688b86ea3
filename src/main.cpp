#include "api/run_server.hpp"

int main() { return ombrel::api::server_main(); }
