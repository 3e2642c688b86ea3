#include "core/stable_sort.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::core {
namespace {

TEST(StableSort, EqualKeysKeepTheirOrder) {
  using Item = std::pair<int, std::string>;
  struct Case {
    std::vector<Item> items;
    std::vector<Item> sorted;
  };
  const Case cases[] = {
      {{}, {}},
      {{{1, "a"}}, {{1, "a"}}},
      {{{2, "a"}, {1, "b"}, {2, "c"}, {1, "d"}, {0, "e"}, {2, "f"}},
       {{0, "e"}, {1, "b"}, {1, "d"}, {2, "a"}, {2, "c"}, {2, "f"}}},
      {{{3, "a"}, {3, "b"}, {3, "c"}}, {{3, "a"}, {3, "b"}, {3, "c"}}},
      {{{3, "a"}, {2, "b"}, {1, "c"}}, {{1, "c"}, {2, "b"}, {3, "a"}}},
  };
  for (const Case& c : cases) {
    std::vector<Item> items = c.items;
    stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.first < b.first; });
    EXPECT_EQ(items, c.sorted);
  }
}

TEST(StableSort, MovesElementsThatCannotBeCopied) {
  std::vector<std::unique_ptr<int>> items;
  for (int v : {2, 1, 2, 0}) items.push_back(std::make_unique<int>(v));
  const int* first_two = items[0].get();
  stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a < *b; });
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(*items[0], 0);
  EXPECT_EQ(*items[1], 1);
  EXPECT_EQ(items[2].get(), first_two);
  EXPECT_EQ(*items[3], 2);
}

}  // namespace
}  // namespace ombrel::core
