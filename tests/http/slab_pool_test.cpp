#include "http/server/slab_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace ombrel::http::detail {
namespace {

// Blocks of every size class and then some, freed in a shuffled order: each
// block is its own (no two overlap, none moves under its writer), and once
// a size's blocks are all freed its slabs are unmapped but for one kept.
TEST(SlabPool, BlocksAreDistinctAndEmptySlabsGoBack) {
  SlabPool pool;
  std::mt19937 random(7);
  struct Held {
    char* at;
    std::size_t size;
    unsigned char mark;
  };
  std::vector<Held> held;
  const std::size_t sizes[] = {1, 63, 64, 65, 200, 424, 448, 1000, 1024};
  for (std::size_t size : sizes) {
    // More than one slab holds.
    const std::size_t count = SlabPool::kSlabSize / ((size + SlabPool::kGrain - 1) / SlabPool::kGrain * 64) * 2 + 3;
    for (std::size_t i = 0; i < count; ++i) {
      auto* block = static_cast<char*>(pool.allocate(size));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % SlabPool::kGrain, 0u);
      const auto mark = static_cast<unsigned char>(random());
      std::memset(block, mark, size);
      held.push_back({block, size, mark});
    }
  }
  std::vector<std::pair<char*, char*>> spans;
  for (const auto& h : held) spans.emplace_back(h.at, h.at + h.size);
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) ASSERT_LE(spans[i - 1].second, spans[i].first) << "overlapping blocks";
  EXPECT_GT(pool.slab_count(), std::size(sizes));

  std::shuffle(held.begin(), held.end(), random);
  for (const auto& h : held) {
    for (std::size_t i = 0; i < h.size; ++i) ASSERT_EQ(static_cast<unsigned char>(h.at[i]), h.mark);
    pool.deallocate(h.at, h.size);
  }
  // Five sizes of block (64: 1 to 64 bytes; 128; 256; 448: 424 and 448;
  // 1024: 1000 and 1024): one kept slab each.
  EXPECT_EQ(pool.slab_count(), 5u);
  // A kept slab serves again.
  void* again = pool.allocate(448);
  EXPECT_EQ(pool.slab_count(), 5u);
  pool.deallocate(again, 448);
}

TEST(SlabPool, LargeBlocksComeFromTheHeap) {
  SlabPool pool;
  void* large = pool.allocate(SlabPool::kLargestBlock + 1);
  std::memset(large, 1, SlabPool::kLargestBlock + 1);
  EXPECT_EQ(pool.slab_count(), 0u);
  pool.deallocate(large, SlabPool::kLargestBlock + 1);
}

// The object's block is freed after the object is destroyed, when the last
// other owner of the pool may already have let it go.
TEST(SlabPool, AnAllocatorKeepsItsPoolForItsLastBlock) {
  auto pool = std::make_shared<SlabPool>();
  std::weak_ptr<SlabPool> watch = pool;
  auto object = std::allocate_shared<std::vector<int>>(SlabAllocator<std::vector<int>>(pool), 3, 7);
  pool.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(object->at(2), 7);
  object.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ombrel::http::detail
