#pragma once

// Strict text encodings of byte strings: RFC 4648 base64 (standard and URL-safe alphabets),
// RFC 4648 base32 and hexadecimal. Decoders accept exactly one spelling of each byte string:
// no whitespace, no foreign characters, padding only where and as much as the form requires,
// and the unused low bits of the last symbol must be zero. Positions in errors count bytes of
// the text from 0.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::base {

class EncodingError : public Error {
 public:
  enum class Kind {
    InvalidLength,      // the text's length cannot be produced by the encoder
    InvalidCharacter,   // a byte outside the alphabet (whitespace included)
    InvalidLastSymbol,  // the last symbol carries non-zero bits that encode nothing
    InvalidPadding,     // '=' in the wrong place, or too much or too little of it
    OddLength,          // hexadecimal text with an odd number of digits
  };

  EncodingError(Kind kind, std::string message, std::size_t position)
      : Error(std::move(message)), kind_(kind), position_(position) {}

  Kind kind() const noexcept { return kind_; }
  // Offset of the offending byte; for length errors, the length of the text.
  std::size_t position() const noexcept { return position_; }

 private:
  Kind kind_;
  std::size_t position_;
};

enum class Base64Alphabet : std::uint8_t {
  kStandard,  // A-Z a-z 0-9 + /
  kUrlSafe,   // A-Z a-z 0-9 - _
};

enum class Base64Padding : std::uint8_t {
  kPadded,    // '=' fills the last group to four characters; required on decode
  kUnpadded,  // no '='; refused on decode
};

std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::kStandard,
                          Base64Padding padding = Base64Padding::kPadded);
std::vector<std::uint8_t> base64_decode(std::string_view text,
                                        Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                        Base64Padding padding = Base64Padding::kPadded);

// Upper-case alphabet A-Z 2-7, padded with '=' to a multiple of eight characters. Decoding
// accepts only that form (no lower case).
std::string base32_encode(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> base32_decode(std::string_view text);

// Lower-case digits on encode; either case on decode. Errors read "Odd number of digits" or
// "Invalid character 'c' at position n", odd length taking precedence.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> hex_decode(std::string_view text);

}  // namespace fenra::base
