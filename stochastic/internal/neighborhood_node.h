#pragma once

// Node layout of the spatial index (see stochastic/object_neighborhood.h) and
// the box tests that run on a whole node at once, four slots at a time with
// SSE2 where the target has it, slot by slot otherwise. Used by the index's
// implementation and its tests only.
//
// Building with KEST_NEIGHBORHOOD_PLAIN defined (CMake option of the same
// name) forces the slot-by-slot forms, so that they are tested too.

#include <cstddef>
#include <cstdint>
#include <limits>

#if !defined(KEST_NEIGHBORHOOD_PLAIN) && (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#include <emmintrin.h>
#define KEST_NEIGHBORHOOD_SSE2 1
#endif
#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace kest::neighborhood_internal {

// Whether the node tests below run four slots at a time.
#if defined(KEST_NEIGHBORHOOD_SSE2)
inline constexpr bool kVectorNodeTests = true;
#else
inline constexpr bool kVectorNodeTests = false;
#endif

inline constexpr std::uint32_t kNodeCapacity = 8;
inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// A node keeps its entries' boxes axis by axis in single precision, relative
// to the index's origin, so that the box tests of a query run four slots at a
// time; the boxes fill the first cache lines, the references the next one, and
// what only changes need comes last. Unused slots hold NaN boxes, which meet
// nothing.
template <std::size_t N>
struct alignas(64) Node {
  float lo[N][kNodeCapacity];
  float hi[N][kNodeCapacity];
  // Leaf: the entry's key. Inner node: the child node's position.
  std::uint64_t ref[kNodeCapacity];
  // Leaf: the entry's handle.
  std::uint32_t handle[kNodeCapacity];
  std::uint32_t count;
  std::uint32_t level;   // 0 for a leaf
  std::uint32_t parent;  // kNone for the root
};

// One entry lifted out of a node (for splits and re-insertion).
template <std::size_t N>
struct Entry {
  float lo[N];
  float hi[N];
  std::uint64_t ref;
  std::uint32_t handle;
};

// A hint to bring what a query reads of a node (its boxes and references, the
// first three cache lines) into the cache; no effect on any result. The
// references are asked for with the boxes: a query reads them as soon as a
// box meets it, and would otherwise wait for a second miss.
template <std::size_t N>
inline void prefetch_for_query(const Node<N>& node) {
#if defined(__GNUC__)
  const char* bytes = reinterpret_cast<const char*>(&node);
  const char* end = reinterpret_cast<const char*>(&node.ref[kNodeCapacity]);
  for (const char* line = bytes; line < end; line += 64) __builtin_prefetch(line);
#else
  static_cast<void>(node);
#endif
}

// Position of the lowest set bit of a non-zero mask.
inline int lowest_bit(std::uint32_t mask) {
#if defined(_MSC_VER)
  unsigned long index;
  _BitScanForward(&index, mask);
  return static_cast<int>(index);
#else
  return __builtin_ctz(mask);
#endif
}

// Bit i set when slot i's box meets the closed box [qlo, qhi]. NaN boxes
// (unused slots) meet nothing.
template <std::size_t N>
std::uint32_t meeting_slots_plain(const Node<N>& node, const float (&qlo)[N], const float (&qhi)[N]) {
  std::uint32_t mask = 0;
  for (std::uint32_t i = 0; i < kNodeCapacity; ++i) {
    bool meets = true;
    for (std::size_t a = 0; a < N; ++a) meets &= (node.lo[a][i] <= qhi[a]) & (node.hi[a][i] >= qlo[a]);
    mask |= static_cast<std::uint32_t>(meets) << i;
  }
  return mask;
}

// Area of each slot's box and how much it grows when the box [elo, ehi] joins
// it, in single precision (unused slots give NaN).
template <std::size_t N>
void slot_growths_plain(const Node<N>& node, const float (&elo)[N], const float (&ehi)[N],
                        float (&area)[kNodeCapacity], float (&growth)[kNodeCapacity]) {
  for (std::uint32_t i = 0; i < kNodeCapacity; ++i) {
    float own = 1.0f;
    float grown = 1.0f;
    for (std::size_t a = 0; a < N; ++a) {
      own *= node.hi[a][i] - node.lo[a][i];
      // As _mm_max_ps / _mm_min_ps: the second operand when either is NaN.
      const float h = node.hi[a][i] > ehi[a] ? node.hi[a][i] : ehi[a];
      const float l = node.lo[a][i] < elo[a] ? node.lo[a][i] : elo[a];
      grown *= h - l;
    }
    area[i] = own;
    growth[i] = grown - own;
  }
}

#if defined(KEST_NEIGHBORHOOD_SSE2)
// The same tests four slots at a time. They do the same float operations in
// the same order as the plain forms, so they give the same bits.
template <std::size_t N>
std::uint32_t meeting_slots_sse2(const Node<N>& node, const __m128 (&qlo)[N], const __m128 (&qhi)[N]) {
  std::uint32_t mask = 0;
  for (std::uint32_t quad = 0; quad < kNodeCapacity; quad += 4) {
    __m128 meets = _mm_castsi128_ps(_mm_set1_epi32(-1));
    for (std::size_t a = 0; a < N; ++a) {
      meets = _mm_and_ps(meets, _mm_cmple_ps(_mm_load_ps(&node.lo[a][quad]), qhi[a]));
      meets = _mm_and_ps(meets, _mm_cmpge_ps(_mm_load_ps(&node.hi[a][quad]), qlo[a]));
    }
    mask |= static_cast<std::uint32_t>(_mm_movemask_ps(meets)) << quad;
  }
  return mask;
}

template <std::size_t N>
void slot_growths_sse2(const Node<N>& node, const float (&elo)[N], const float (&ehi)[N],
                       float (&area)[kNodeCapacity], float (&growth)[kNodeCapacity]) {
  for (std::uint32_t quad = 0; quad < kNodeCapacity; quad += 4) {
    __m128 own = _mm_set1_ps(1.0f);
    __m128 grown = _mm_set1_ps(1.0f);
    for (std::size_t a = 0; a < N; ++a) {
      const __m128 l = _mm_load_ps(&node.lo[a][quad]);
      const __m128 h = _mm_load_ps(&node.hi[a][quad]);
      own = _mm_mul_ps(own, _mm_sub_ps(h, l));
      grown = _mm_mul_ps(grown, _mm_sub_ps(_mm_max_ps(h, _mm_set1_ps(ehi[a])), _mm_min_ps(l, _mm_set1_ps(elo[a]))));
    }
    _mm_storeu_ps(&area[quad], own);
    _mm_storeu_ps(&growth[quad], _mm_sub_ps(grown, own));
  }
}
#endif

// A query box prepared once for the node tests of a whole walk.
template <std::size_t N>
struct QueryBox {
  QueryBox(const float (&lo)[N], const float (&hi)[N]) {
    for (std::size_t a = 0; a < N; ++a) {
#if defined(KEST_NEIGHBORHOOD_SSE2)
      vlo[a] = _mm_set1_ps(lo[a]);
      vhi[a] = _mm_set1_ps(hi[a]);
#else
      this->lo[a] = lo[a];
      this->hi[a] = hi[a];
#endif
    }
  }
#if defined(KEST_NEIGHBORHOOD_SSE2)
  __m128 vlo[N];
  __m128 vhi[N];
#else
  float lo[N];
  float hi[N];
#endif
};

template <std::size_t N>
std::uint32_t meeting_slots(const Node<N>& node, const QueryBox<N>& query) {
#if defined(KEST_NEIGHBORHOOD_SSE2)
  return meeting_slots_sse2(node, query.vlo, query.vhi);
#else
  return meeting_slots_plain(node, query.lo, query.hi);
#endif
}

template <std::size_t N>
void slot_growths(const Node<N>& node, const float (&elo)[N], const float (&ehi)[N],
                  float (&area)[kNodeCapacity], float (&growth)[kNodeCapacity]) {
#if defined(KEST_NEIGHBORHOOD_SSE2)
  slot_growths_sse2(node, elo, ehi, area, growth);
#else
  slot_growths_plain(node, elo, ehi, area, growth);
#endif
}

}  // namespace kest::neighborhood_internal
