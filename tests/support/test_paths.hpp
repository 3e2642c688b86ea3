#pragma once

#include <string>

namespace ombrel::test {

// The checkout the tests were built from and the server binary built beside
// them. Only test_paths.cpp sees the absolute folders, so every other test
// object is the same in any checkout and comes from the compiler cache.
const std::string& source_dir();
const std::string& server_binary();

// The first executable `name` on PATH (the usual folders when PATH is unset),
// or "" when there is none.
std::string find_program(const std::string& name);

}  // namespace ombrel::test
