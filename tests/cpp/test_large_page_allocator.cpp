// The allocator of the object sets' and the index's large arrays: blocks of
// every size on both sides of the mapping threshold are whole, aligned and
// freed by size; mapped blocks are 2 MiB-aligned and advised for huge pages;
// vectors keep their contents when growth, copies and shrinking move them
// between the two kinds of block; and an index whose nodes and cells outgrow
// the threshold answers like brute force, copies included.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "stochastic/internal/large_page_allocator.h"
#include "stochastic/internal/neighborhood_node.h"
#include "stochastic/object_neighborhood.h"

namespace kest {
namespace {

using large_pages_internal::kHugePage;
using large_pages_internal::mapped;

struct alignas(64) Wide {
  unsigned char bytes[192];
};

unsigned char pattern(std::size_t i, unsigned seed) {
  return static_cast<unsigned char>(i * 131u + seed * 17u + (i >> 12));
}

// Whether a block of `size` bytes holds pattern `seed` (every 4093rd byte and
// the last).
bool holds(const unsigned char* bytes, std::size_t size, unsigned seed) {
  for (std::size_t i = 0; i < size; i += 4093) {
    if (bytes[i] != pattern(i, seed)) return false;
  }
  return bytes[size - 1] == pattern(size - 1, seed);
}

template <typename T>
void check_sizes(const std::vector<std::size_t>& counts) {
  LargePageAllocator<T> allocator;
  // All blocks live at once, so that blocks that overlap are seen.
  std::vector<std::pair<T*, std::size_t>> blocks;
  unsigned seed = 1;
  for (const std::size_t count : counts) {
    SCOPED_TRACE(count * sizeof(T));
    T* block = allocator.allocate(count);
    ASSERT_NE(block, nullptr);
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    EXPECT_EQ(address % alignof(T), 0u);
    if (mapped(count * sizeof(T))) EXPECT_EQ(address % kHugePage, 0u);
    auto* bytes = reinterpret_cast<unsigned char*>(block);
    for (std::size_t i = 0; i < count * sizeof(T); ++i) bytes[i] = pattern(i, seed);
    blocks.emplace_back(block, count);
    ++seed;
  }
  seed = 1;
  for (const auto& [block, count] : blocks) {
    EXPECT_TRUE(holds(reinterpret_cast<const unsigned char*>(block), count * sizeof(T), seed++)) << count * sizeof(T);
  }
  for (const auto& [block, count] : blocks) allocator.deallocate(block, count);
}

TEST(LargePageAllocator, BlocksOnBothSidesOfTheThresholdAreWholeAlignedAndFreedBySize) {
  const std::size_t huge = kHugePage;
  check_sizes<unsigned char>({1, 4095, 4097, huge - 1, huge, huge + 1, 3 * huge + 12345});
  check_sizes<std::uint32_t>({1, huge / 4 - 1, huge / 4, huge / 4 + 1});
  check_sizes<Wide>({1, huge / sizeof(Wide), huge / sizeof(Wide) + 1, 5 * huge / sizeof(Wide) + 7});
  // The threshold is the huge page, where mapping is on at all.
#if defined(KEST_LARGE_PAGES)
  EXPECT_FALSE(mapped(kHugePage - 1));
  EXPECT_TRUE(mapped(kHugePage));
#else
  EXPECT_FALSE(mapped(kHugePage));
#endif
  LargePageAllocator<Wide> allocator;
  EXPECT_THROW(static_cast<void>(allocator.allocate(~std::size_t{0} / 2)), std::bad_alloc);
}

#if defined(KEST_LARGE_PAGES)
// The kernel's view of the mapping that holds `address`: its first line
// (range) and its flags, from /proc/self/smaps.
struct Mapping {
  std::uintptr_t start = 0, end = 0;
  std::string flags;
};

Mapping mapping_of(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Mapping found;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = start <= at && at < end;
      if (inside) found = Mapping{start, end, ""};
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      found.flags = line;
    }
  }
  return found;
}

TEST(LargePageAllocator, MappedBlocksAreAdvisedForHugePages) {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  if (!setting) GTEST_SKIP() << "this kernel has no transparent huge pages";
  LargePageAllocator<std::uint64_t> allocator;
  const std::size_t count = 3 * kHugePage / sizeof(std::uint64_t) + 5;
  std::uint64_t* block = allocator.allocate(count);
  std::fill(block, block + count, 7u);
  const Mapping mapping = mapping_of(block);
  ASSERT_NE(mapping.start, 0u) << "no mapping holds the block";
  EXPECT_LE(mapping.start, reinterpret_cast<std::uintptr_t>(block));
  EXPECT_GE(mapping.end, reinterpret_cast<std::uintptr_t>(block + count));
  EXPECT_NE(mapping.flags.find(" hg"), std::string::npos) << mapping.flags;
  allocator.deallocate(block, count);
  // Freed, the block's pages are no longer mapped as ours.
  EXPECT_EQ(mapping_of(block).flags.find(" hg"), std::string::npos);
}
#endif

TEST(LargePageVector, KeepsItsContentsAsGrowthCopiesAndShrinkingMoveItBetweenBlocks) {
  const std::uint32_t n = static_cast<std::uint32_t>(3 * kHugePage / sizeof(std::uint32_t));
  LargePageVector<std::uint32_t> values;
  for (std::uint32_t i = 0; i < n; ++i) values.push_back(i * 2654435761u);
  auto intact = [](const LargePageVector<std::uint32_t>& v, std::uint32_t size) {
    if (v.size() != size) return false;
    for (std::uint32_t i = 0; i < size; ++i) {
      if (v[i] != i * 2654435761u) return false;
    }
    return true;
  };
  EXPECT_TRUE(intact(values, n));
  LargePageVector<std::uint32_t> copy = values;
  copy[5] = 0;
  EXPECT_TRUE(intact(values, n));
  LargePageVector<std::uint32_t> moved = std::move(values);
  EXPECT_TRUE(intact(moved, n));
  moved.resize(1000);
  moved.shrink_to_fit();  // from a mapped block back to operator new
  EXPECT_TRUE(intact(moved, 1000));
  copy = moved;
  EXPECT_TRUE(intact(copy, 1000));
  moved.resize(n / 2);
  for (std::uint32_t i = 1000; i < n / 2; ++i) moved[i] = i * 2654435761u;
  EXPECT_TRUE(intact(moved, n / 2));
}

// An index large enough that its nodes, leaves by handle and grid cells lie
// on mapped blocks, under churn, against a brute-force list; then a copy.
TEST(LargePageVector, AnIndexBeyondTheThresholdAnswersLikeBruteForce) {
  using Index = ObjectNeighborhood<2>;
  // 80,000 entries fill more than 2 MiB of tree nodes even when every node
  // is full (eight slots a node), and more than that of grid cells.
  const std::size_t entries = 80000;
  static_assert(80000 / 8 * sizeof(neighborhood_internal::Node<2>) > kHugePage);
  for (const double cell_size : {0.0, 0.5}) {
    SCOPED_TRACE(cell_size);
    Index index;
    index.use_grid(cell_size);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> at(0.0, 400.0);
    std::map<Index::Handle, std::pair<std::array<double, 4>, std::uint64_t>> live;
    for (std::uint64_t key = 0; key < entries; ++key) {
      const double x = at(rng), y = at(rng);
      const std::array<double, 4> b{x, y, x + 0.01 * at(rng), y + 0.01 * at(rng)};
      live[index.insert(BoundingBox<2>(Point<2>(b[0], b[1]), Point<2>(b[2], b[3])), key)] = {b, key};
    }
    // Remove a third at random.
    std::vector<Index::Handle> handles;
    for (const auto& entry : live) handles.push_back(entry.first);
    std::shuffle(handles.begin(), handles.end(), rng);
    for (std::size_t i = 0; i < handles.size() / 3; ++i) {
      index.remove(handles[i]);
      live.erase(handles[i]);
    }
    ASSERT_NO_THROW(index.check_structure());
    ASSERT_GE(index.memory_bytes(), kHugePage);
    const Index copy = index;
    for (int q = 0; q < 20; ++q) {
      const double x = at(rng), y = at(rng);
      const BoundingBox<2> query(Point<2>(x, y), Point<2>(x + 6.0, y + 6.0));
      std::vector<std::uint64_t> expected;
      for (const auto& [handle, entry] : live) {
        const auto& b = entry.first;
        if (b[0] <= x + 6.0 && b[2] >= x && b[1] <= y + 6.0 && b[3] >= y) expected.push_back(entry.second);
      }
      std::sort(expected.begin(), expected.end());
      for (const Index* which : std::array<const Index*, 2>{&index, &copy}) {
        std::vector<std::uint64_t> found;
        which->query(query, [&found](std::uint64_t key) { found.push_back(key); });
        std::sort(found.begin(), found.end());
        // Stored boxes are rounded outwards to single precision: every
        // meeting entry is found, and at most a rare near miss beside them.
        ASSERT_TRUE(std::includes(found.begin(), found.end(), expected.begin(), expected.end()));
        ASSERT_LE(found.size(), expected.size() + 2);
      }
    }
    EXPECT_EQ(copy.size(), live.size());
    EXPECT_NO_THROW(copy.check_structure());
  }
}

}  // namespace
}  // namespace kest
