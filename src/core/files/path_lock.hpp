#pragma once

// Serialises the writers of one file within this process: read-modify-write
// sequences on files other programs also edit (the agent platform's
// configuration), where an atomic replacement alone would let two writers
// lose each other's change. Paths map onto a fixed set of locks, so memory
// stays bounded and two paths sharing a lock only wait for each other. The
// same thread may take a lock it holds again.

#include <filesystem>
#include <mutex>

namespace ombrel::core {

std::unique_lock<std::recursive_mutex> lock_path(const std::filesystem::path& path);

}  // namespace ombrel::core
