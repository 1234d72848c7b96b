#pragma once

// The 64-bit Mersenne twister of the random engine (stochastic/random_engine.h):
// word for word the sequence of std::mt19937_64 for the same seed, with the
// state refill (one in 312 draws, which redraws the whole state) done two
// words at a time with SSE2 where the target has it. The standard library's
// refill runs one word at a time and took a tenth of a short chain step.
// Used by the random engine and its tests only.
//
// Building with KEST_MERSENNE_PLAIN defined forces the word-by-word refill, so
// that it is tested too.

#include <cstddef>
#include <cstdint>

#if !defined(KEST_MERSENNE_PLAIN) && (defined(__SSE2__) || defined(_M_X64))
#include <emmintrin.h>
#define KEST_MERSENNE_SSE2 1
#endif

namespace kest::random_internal {

class MersenneTwister64 {
 public:
  static constexpr std::size_t kWords = 312;  // state size n
  static constexpr std::size_t kShift = 156;  // middle word m

  explicit MersenneTwister64(std::uint64_t seed) { this->seed(seed); }

  // The standard seeding of the 64-bit twister.
  void seed(std::uint64_t value) {
    state_[0] = value;
    for (std::size_t i = 1; i < kWords; ++i) {
      state_[i] = 6364136223846793005ULL * (state_[i - 1] ^ (state_[i - 1] >> 62)) + i;
    }
    next_ = kWords;
  }

  std::uint64_t operator()() {
    if (next_ >= kWords) refill();
    std::uint64_t z = state_[next_++];
    z ^= (z >> 29) & 0x5555555555555555ULL;
    z ^= (z << 17) & 0x71d67fffeda60000ULL;
    z ^= (z << 37) & 0xfff7eee000000000ULL;
    z ^= z >> 43;
    return z;
  }

 private:
  static constexpr std::uint64_t kMatrix = 0xb5026f5aa96619e9ULL;
  static constexpr std::uint64_t kUpper = ~std::uint64_t{0} << 31;
  static constexpr std::uint64_t kLower = ~kUpper;

  // Word k of the new state from the old words k and k + 1 and the word
  // `far` (old word k + m in the first half, new word k + m - n after).
  static std::uint64_t twist(std::uint64_t word, std::uint64_t next, std::uint64_t far) {
    const std::uint64_t y = (word & kUpper) | (next & kLower);
    return far ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrix : 0u);
  }

  void refill() {
    std::size_t k = 0;
#if defined(KEST_MERSENNE_SSE2)
    // Words k and k + 1 at once: both read only old words k .. k + 2 and a far
    // word that is old (first half) or already new (second half, k + m - n <
    // k - 152), exactly as the word-by-word order reads them.
    const __m128i upper = _mm_set1_epi64x(static_cast<long long>(kUpper));
    const __m128i lower = _mm_set1_epi64x(static_cast<long long>(kLower));
    const __m128i matrix = _mm_set1_epi64x(static_cast<long long>(kMatrix));
    const __m128i one = _mm_set1_epi64x(1);
    const __m128i zero = _mm_setzero_si128();
    const auto twist2 = [&](std::size_t at, std::size_t far) {
      const __m128i word = _mm_load_si128(reinterpret_cast<const __m128i*>(&state_[at]));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state_[at + 1]));
      const __m128i y = _mm_or_si128(_mm_and_si128(word, upper), _mm_and_si128(next, lower));
      // All ones where y is odd: 0 - (y & 1).
      const __m128i odd = _mm_sub_epi64(zero, _mm_and_si128(y, one));
      const __m128i mixed = _mm_xor_si128(_mm_srli_epi64(y, 1), _mm_and_si128(odd, matrix));
      const __m128i result =
          _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(&state_[far])), mixed);
      _mm_store_si128(reinterpret_cast<__m128i*>(&state_[at]), result);
    };
    for (; k < kWords - kShift; k += 2) twist2(k, k + kShift);
    for (; k + 2 < kWords; k += 2) twist2(k, k + kShift - kWords);
#else
    for (; k < kWords - kShift; ++k) state_[k] = twist(state_[k], state_[k + 1], state_[k + kShift]);
#endif
    for (; k < kWords - 1; ++k) state_[k] = twist(state_[k], state_[k + 1], state_[k + kShift - kWords]);
    state_[kWords - 1] = twist(state_[kWords - 1], state_[0], state_[kShift - 1]);
    next_ = 0;
  }

  alignas(16) std::uint64_t state_[kWords];
  std::size_t next_ = kWords;
};

}  // namespace kest::random_internal
