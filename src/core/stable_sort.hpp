#pragma once

// A stable sort that takes no temporary buffer from the standard library:
// libstdc++'s std::stable_sort reaches std::get_temporary_buffer, which is
// deprecated in the standard we build with and warns at every use. Positions
// are sorted instead, ties broken by position, and the elements moved once
// into their places.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <numeric>
#include <utility>
#include <vector>

namespace ombrel::core {

// Sorts [first, last) by `less`; elements that compare equal keep their
// order, as with std::stable_sort.
template <std::random_access_iterator It, class Less>
void stable_sort(It first, It last, Less less) {
  const auto n = static_cast<std::size_t>(last - first);
  if (n < 2) return;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (less(first[a], first[b])) return true;
    if (less(first[b], first[a])) return false;
    return a < b;
  });
  std::vector<std::iter_value_t<It>> sorted;
  sorted.reserve(n);
  for (std::size_t i : order) sorted.push_back(std::move(first[i]));
  std::move(sorted.begin(), sorted.end(), first);
}

}  // namespace ombrel::core
