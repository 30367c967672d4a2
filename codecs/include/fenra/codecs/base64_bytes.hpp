#pragma once

// A byte-string field carried as one standard base64 text with '=' padding, in place of the
// default array of byte values. Read strictly: padding required, no other characters, unused
// low bits of the last symbol zero. The reader and writer live in detail/base64_bytes_walk.hpp.

namespace fenra::codecs {

struct Base64Bytes {};

}  // namespace fenra::codecs
