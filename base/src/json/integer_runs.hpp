#pragma once

// Compact runs of plain integers (a byte array written as JSON) checked a block at a time, for
// the readers that step over or copy such runs whole. Pure; any thread.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fenra::base::json::detail {

// From `begin`, the end of the longest stretch of whole 16-byte blocks that holds plain integers
// (no sign, no leading zero, at most 15 digits) each followed by a comma: the position just past
// the last comma in it, or `begin` when there is none. It may stop short of where the integers
// end (at a sign, at the last partial block, at an integer it leaves to the byte loop), never
// past it.
inline const char* integer_run_by_blocks(const char* begin, const char* end) {
  const char* passed = begin;
#if defined(__SSE2__)
  constexpr unsigned kAll = 0xFFFF;
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i comma = _mm_set1_epi8(',');
  bool starts_integer = true;  // the block's first byte begins an integer
  bool zero_open = false;      // the block before ended on a '0' that began an integer
  unsigned open_digits = 0;    // digits of the integer open when the block begins
  for (const char* p = begin; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i offset = _mm_sub_epi8(x, zero);
    const auto digits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset)));
    const auto commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, comma)));
    if ((digits | commas) != kAll) break;
    const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero)));
    const unsigned starts = ((commas << 1) | (starts_integer ? 1u : 0u)) & kAll;
    if ((commas & starts) != 0) break;                         // an empty integer
    if (zero_open && (digits & 1u) != 0) break;                // "0" then a digit, across blocks
    if ((((zeros & starts) << 1) & digits & kAll) != 0) break;  // "0" then a digit
    const unsigned lead = commas == 0 ? 16u : static_cast<unsigned>(__builtin_ctz(commas));
    if (open_digits + lead > 15) break;
    const unsigned last = 31u - static_cast<unsigned>(__builtin_clz(commas));
    open_digits = 15 - last;
    starts_integer = last == 15;
    zero_open = (zeros & starts & 0x8000u) != 0;
    passed = p + last + 1;
  }
#else
  (void)end;
#endif
  return passed;
}

}  // namespace fenra::base::json::detail
