#pragma once

// Where the file module finds its filesystem. Nothing in the service calls
// this: the service always runs on the operating system's calls. A harness
// that runs the service's code on another filesystem (one that fails chosen
// calls, or counts or slows them) installs it here, for the whole process,
// and puts the previous one back when it is done; tests do it through
// test::ScopedFileSystem (tests/support/scoped_file_system.hpp).

#include "core/files/fs.hpp"

namespace ombrel::core::detail {

// Makes `fs` the filesystem file_system() returns (null: the operating
// system's) and returns the one it replaces (null: the operating system's).
// Not for use while other threads do file work they do not own.
FileSystem* install_file_system(FileSystem* fs);

}  // namespace ombrel::core::detail
