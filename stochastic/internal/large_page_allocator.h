#pragma once

// An allocator for the large arrays of the object sets and of their spatial
// index: blocks of 2 MiB or more are mapped on their own, aligned to 2 MiB,
// and marked for the kernel's transparent huge pages; smaller blocks come
// from operator new.
//
// Why: a step touches a few entries of these arrays at random. Past a few
// megabytes, with 4 KiB pages, nearly every such touch also misses the
// processor's address-translation cache, and a miss there walks the page
// tables (twice over in a virtual machine). One 2 MiB page covers what 512
// small ones do. Under the `madvise` setting of transparent huge pages (the
// default of many Linux distributions) the kernel only backs a region with
// them when asked, and only where a whole aligned 2 MiB lies in it: hence a
// mapping of its own, aligned. Where the kernel says no, or elsewhere than
// Linux, the memory is ordinary memory; no result depends on it.
//
// Under AddressSanitizer every block comes from operator new, so that the
// sanitizer still sees overruns of these arrays.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEST_UNDER_ASAN 1
#endif
#endif

#if defined(__linux__) && !defined(KEST_UNDER_ASAN)
#include <sys/mman.h>
#include <unistd.h>
#define KEST_LARGE_PAGES 1
#endif

namespace kest::large_pages_internal {

inline constexpr std::size_t kHugePage = std::size_t{1} << 21;  // 2 MiB

// Whether a block of `bytes` is mapped on its own (and freed with unmap_block).
inline bool mapped(std::size_t bytes) {
#if defined(KEST_LARGE_PAGES)
  return bytes >= kHugePage;
#else
  static_cast<void>(bytes);
  return false;
#endif
}

#if defined(KEST_LARGE_PAGES)
inline std::size_t page_rounded(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Maps `bytes` (at least kHugePage) at an address aligned to kHugePage: maps
// one huge page more than asked, then gives back the head and the tail.
inline void* map_block(std::size_t bytes) {
  const std::size_t size = page_rounded(bytes);
  if (size > std::numeric_limits<std::size_t>::max() - kHugePage) throw std::bad_alloc();
  const std::size_t span = size + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::size_t tail = start + span - (aligned + size);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* block = reinterpret_cast<void*>(aligned);
  // A hint: refused (an old kernel, huge pages switched off), the block is
  // ordinary memory.
#if defined(MADV_HUGEPAGE)
  madvise(block, size, MADV_HUGEPAGE);
#endif
  return block;
}

inline void unmap_block(void* block, std::size_t bytes) { munmap(block, page_rounded(bytes)); }
#endif

}  // namespace kest::large_pages_internal

namespace kest {

// A stateless standard allocator; see the comment at the top of this file.
// Every instance can free what any other allocated.
template <typename T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() noexcept = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
#if defined(KEST_LARGE_PAGES)
    static_assert(alignof(T) <= large_pages_internal::kHugePage, "mapped blocks are aligned to 2 MiB");
    if (large_pages_internal::mapped(bytes)) return static_cast<T*>(large_pages_internal::map_block(bytes));
#endif
    return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
  }

  void deallocate(T* block, std::size_t n) noexcept {
#if defined(KEST_LARGE_PAGES)
    const std::size_t bytes = n * sizeof(T);
    if (large_pages_internal::mapped(bytes)) {
      large_pages_internal::unmap_block(block, bytes);
      return;
    }
#else
    static_cast<void>(n);
#endif
    ::operator delete(block, std::align_val_t{alignof(T)});
  }

  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const LargePageAllocator<U>&) const noexcept {
    return false;
  }
};

// A vector whose storage comes from LargePageAllocator.
template <typename T>
using LargePageVector = std::vector<T, LargePageAllocator<T>>;

}  // namespace kest
