#include "http/server/slab_pool.hpp"

#include <cstdint>
#include <new>

#include <sys/mman.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define OMBREL_SLAB_POISON(at, size) ASAN_POISON_MEMORY_REGION(at, size)
#define OMBREL_SLAB_UNPOISON(at, size) ASAN_UNPOISON_MEMORY_REGION(at, size)
#endif
#endif
#ifndef OMBREL_SLAB_POISON
#define OMBREL_SLAB_POISON(at, size) ((void)(at), (void)(size))
#define OMBREL_SLAB_UNPOISON(at, size) ((void)(at), (void)(size))
#endif

namespace ombrel::http::detail {

// The head of every slab, in its first bytes; blocks follow it. Blocks are
// carved in order as they are first needed, so a slab's untouched pages
// cost no memory, and freed ones are kept in a list.
struct SlabPool::Slab {
  Slab* prev = nullptr;
  Slab* next = nullptr;
  void* free = nullptr;
  std::uint32_t block = 0;
  std::uint32_t capacity = 0;
  std::uint32_t used = 0;
  std::uint32_t carved = 0;

  static constexpr std::size_t kHead = 64;

  char* block_at(std::uint32_t i) { return reinterpret_cast<char*>(this) + kHead + std::size_t{i} * block; }
};

static_assert(sizeof(SlabPool::Slab) <= SlabPool::Slab::kHead);

namespace {

// A kSlabSize region aligned to its size, so a block finds its slab by
// masking its address.
void* map_aligned_slab() {
  const std::size_t span = 2 * SlabPool::kSlabSize;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const auto aligned = (start + SlabPool::kSlabSize - 1) & ~(std::uintptr_t{SlabPool::kSlabSize} - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const auto end = aligned + SlabPool::kSlabSize;
  if (start + span > end) ::munmap(reinterpret_cast<void*>(end), start + span - end);
  return reinterpret_cast<void*>(aligned);
}

void unlink_slab(SlabPool::Slab*& list, SlabPool::Slab* slab) {
  if (slab->prev != nullptr) {
    slab->prev->next = slab->next;
  } else {
    list = slab->next;
  }
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  slab->prev = slab->next = nullptr;
}

void push_slab(SlabPool::Slab*& list, SlabPool::Slab* slab) {
  slab->prev = nullptr;
  slab->next = list;
  if (list != nullptr) list->prev = slab;
  list = slab;
}

}  // namespace

SlabPool::~SlabPool() {
  for (auto& c : classes_) {
    for (Slab* s = c.partial; s != nullptr;) {
      Slab* next = s->next;
      OMBREL_SLAB_UNPOISON(s, kSlabSize);
      ::munmap(s, kSlabSize);
      s = next;
    }
    if (c.spare != nullptr) ::munmap(c.spare, kSlabSize);
  }
}

SlabPool::Slab* SlabPool::take_slab(std::size_t index) {
  SizeClass& c = classes_[index];
  Slab* slab = c.spare;
  if (slab != nullptr) {
    c.spare = nullptr;
  } else {
    slab = new (map_aligned_slab()) Slab();
    ++slabs_;
  }
  slab->block = static_cast<std::uint32_t>((index + 1) * kGrain);
  slab->capacity = static_cast<std::uint32_t>((kSlabSize - Slab::kHead) / slab->block);
  slab->used = 0;
  slab->carved = 0;
  slab->free = nullptr;
  push_slab(c.partial, slab);
  return slab;
}

void SlabPool::release_slab(std::size_t index, Slab* slab) noexcept {
  SizeClass& c = classes_[index];
  unlink_slab(c.partial, slab);
  // Freed blocks are poisoned for the address sanitizer (a connection used
  // after its end is then caught); the pages are handed back clean.
  OMBREL_SLAB_UNPOISON(slab, kSlabSize);
  if (c.spare == nullptr) {
    // Kept for the next slab this size needs, but its pages go back now;
    // the head's page comes back at once when it is next written.
    ::madvise(slab, kSlabSize, MADV_DONTNEED);
    c.spare = new (slab) Slab();
    return;
  }
  ::munmap(slab, kSlabSize);
  --slabs_;
}

void* SlabPool::allocate(std::size_t size) {
  if (size == 0 || size > kLargestBlock) return ::operator new(size);
  const std::size_t index = (size + kGrain - 1) / kGrain - 1;
  std::lock_guard lock(mutex_);
  Slab* slab = classes_[index].partial;
  if (slab == nullptr) slab = take_slab(index);
  void* block;
  if (slab->free != nullptr) {
    block = slab->free;
    OMBREL_SLAB_UNPOISON(block, slab->block);
    slab->free = *static_cast<void**>(block);
  } else {
    block = slab->block_at(slab->carved++);
    OMBREL_SLAB_UNPOISON(block, slab->block);
  }
  // A full slab leaves the list until one of its blocks is freed.
  if (++slab->used == slab->capacity) unlink_slab(classes_[index].partial, slab);
  return block;
}

void SlabPool::deallocate(void* block, std::size_t size) noexcept {
  if (size == 0 || size > kLargestBlock) {
    ::operator delete(block);
    return;
  }
  const std::size_t index = (size + kGrain - 1) / kGrain - 1;
  auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(std::uintptr_t{kSlabSize} - 1));
  std::lock_guard lock(mutex_);
  if (slab->used == slab->capacity) push_slab(classes_[index].partial, slab);
  *static_cast<void**>(block) = slab->free;
  slab->free = block;
  OMBREL_SLAB_POISON(block, slab->block);
  if (--slab->used == 0) release_slab(index, slab);
}

std::size_t SlabPool::slab_count() const {
  std::lock_guard lock(mutex_);
  return slabs_;
}

}  // namespace ombrel::http::detail
