/*
 * Checks, trims and lower-cases UTF-8 text with ICU. Checking and trimming step through the bytes
 * in place and allocate nothing, while lower-casing goes through UTF-16 unless the text is pure
 * ASCII. Ill-formed input does not raise an error: it is reported as false, kept as text or
 * replaced, depending on the function.
 */
#include "scrub_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <new>
#include <vector>

namespace fenra::engine::trace {

namespace {

// ICU takes lengths as int32_t; trace texts stay far below 2 GiB.
std::int32_t length_of(std::string_view text) { return static_cast<std::int32_t>(text.size()); }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t length = length_of(text);
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // Moves i past the sequence and sets c negative when it is ill-formed. Empty text never enters
    // the loop and counts as valid.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t length = length_of(text);
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // Bounded by begin, so the backward scan cannot cross what the forward one removed: for " a "
  // begin is 1 and end stops at 2. Text made only of white space leaves begin at length and gives
  // an empty view.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // For ASCII text a plain letter shift gives the same result as the full mapping, without the
  // UTF-16 buffers.
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t wide_length = 0;
  // Each UTF-8 sequence gives at most two UTF-16 units, never more than its own bytes.
  std::vector<UChar> wide(text.size() + 1);
  u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_length,
                       text.data(), length_of(text), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) throw std::bad_alloc();
  // A lower-case mapping grows a code unit to at most three.
  std::vector<UChar> lowered(static_cast<std::size_t>(wide_length) * 3 + 1);
  status = U_ZERO_ERROR;
  const std::int32_t lowered_length =
      u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()), wide.data(),
                   wide_length, "", &status);
  if (U_FAILURE(status)) throw std::bad_alloc();
  // One UTF-16 unit takes at most three UTF-8 bytes, and the spare byte leaves room for ICU's
  // terminator; the resize below cuts the text to its real length.
  std::string out(static_cast<std::size_t>(lowered_length) * 3 + 1, '\0');
  std::int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, lowered.data(),
              lowered_length, &status);
  if (U_FAILURE(status)) throw std::bad_alloc();
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace fenra::engine::trace
