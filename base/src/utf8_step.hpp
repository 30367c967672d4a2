#pragma once

// One step of a UTF-8 reader, shared by the JSON reader's UTF-8 check and the lossy decoder so
// that the two agree on what is text.

#include <cstddef>

namespace fenra::base::detail {

struct Utf8Step {
  std::size_t length;  // at least 1
  bool well_formed;
};

// The sequence at `p` (`p < end`). A well-formed one follows RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF, nothing cut short. Any other is measured as its maximal
// subpart: the longest run from `p` that begins some well-formed sequence, or the one byte at `p`
// when no sequence begins with it (a continuation byte, C0, C1, F5..FF), so that a reader
// replacing each ill-formed step with U+FFFD replaces what the Unicode standard's practice does.
inline Utf8Step utf8_step(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char lead = *p;
  if (lead < 0x80) return {1, true};
  std::size_t extra;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (lead == 0xED) hi = 0x9F;  // U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong below U+10000
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  const auto available = static_cast<std::size_t>(end - p);
  for (std::size_t k = 1; k <= extra; ++k) {
    if (k == available) return {k, false};
    const unsigned char b = p[k];
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return {k, false};
  }
  return {extra + 1, true};
}

}  // namespace fenra::base::detail
