#pragma once

// Blocks of a few fixed sizes for what an open connection keeps between its
// requests (the connection itself, its pending read), carved from 64 KiB
// slabs mapped for them alone. A slab whose last block is freed goes back to
// the system at once (one per size is kept, its pages given back). In the
// general heap the same objects would sit among the small records Asio
// keeps, and never frees, for every socket it has registered, and those
// would pin the pages a wave of closed connections leaves free.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

namespace ombrel::http::detail {

class SlabPool {
 public:
  static constexpr std::size_t kSlabSize = 64 * 1024;
  // Block sizes are multiples of kGrain (and so aligned to it); a request
  // larger than kLargestBlock goes to the general heap.
  static constexpr std::size_t kGrain = 64;
  static constexpr std::size_t kLargestBlock = 1024;

  SlabPool() = default;
  // Every block must have been freed.
  ~SlabPool();
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;

  // Throws std::bad_alloc when no slab can be mapped.
  void* allocate(std::size_t size);
  // `size` as given to allocate().
  void deallocate(void* block, std::size_t size) noexcept;

  // Slabs mapped now, the kept empty ones included.
  std::size_t slab_count() const;

  struct Slab;  // the head of a slab; defined beside the code

 private:
  struct SizeClass {
    Slab* partial = nullptr;  // slabs with a free block, a list
    Slab* spare = nullptr;    // an empty slab kept for the next one needed
  };
  static constexpr std::size_t kClasses = kLargestBlock / kGrain;

  Slab* take_slab(std::size_t index);
  void release_slab(std::size_t index, Slab* slab) noexcept;

  mutable std::mutex mutex_;
  std::array<SizeClass, kClasses> classes_{};
  std::size_t slabs_ = 0;
};

// A standard allocator over a SlabPool; it holds the pool, so a block can be
// freed after everything else that referred to the pool has gone.
template <class T>
class SlabAllocator {
 public:
  using value_type = T;

  explicit SlabAllocator(std::shared_ptr<SlabPool> pool) : pool_(std::move(pool)) {}
  template <class U>
  SlabAllocator(const SlabAllocator<U>& other) : pool_(other.pool()) {}

  T* allocate(std::size_t n) { return static_cast<T*>(pool_->allocate(n * sizeof(T))); }
  void deallocate(T* block, std::size_t n) noexcept { pool_->deallocate(block, n * sizeof(T)); }

  const std::shared_ptr<SlabPool>& pool() const { return pool_; }
  template <class U>
  bool operator==(const SlabAllocator<U>& other) const {
    return pool_ == other.pool();
  }

 private:
  std::shared_ptr<SlabPool> pool_;
};

}  // namespace ombrel::http::detail
