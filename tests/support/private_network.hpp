#pragma once

// A private network namespace for tests that need a fixed loopback port (a
// service's fixed address): what runs inside can neither collide with
// another test nor meet a real service on the host.

#include <functional>
#include <string>

namespace ombrel::test {

// Runs `body` on a thread of its own that has a fresh network namespace
// with its loopback up; everything the thread starts (servers, fakes) is in
// it too. Rethrows what `body` throws. Returns false, without running
// `body`, when the namespace cannot be made (no privilege), with the reason
// in `why`.
bool run_in_private_network(const std::function<void()>& body, std::string* why);

}  // namespace ombrel::test
