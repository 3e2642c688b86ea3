#pragma once

// The private folder moved to the shared fixtures, where the two-server
// fixture uses it too.
#include "support/private_tree.hpp"
