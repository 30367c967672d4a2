/*
 * Implements the parts of the MLS byte codec that need range checks. Writer and Reader mirror each
 * other: lengths go out in the shortest of three forms, and the reader refuses a longer form than
 * needed. Bad or short input raises MlsError of kind Decode.
 */
#include "codec.hpp"

#include "fenra/base/encoding.hpp"

namespace fenra::edge::mls {

// The top two bits tell the size: 63 is written as 3f, 64 as 40 40, and 16384 as 80 00 40 00.
// Values from 2^30 up have no form and throw.
void Writer::varint(std::size_t v) {
  if (v < (1u << 6)) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v < (1u << 14)) {
    u16(static_cast<std::uint16_t>(0x4000 | v));
  } else if (v < (1u << 30)) {
    u32(static_cast<std::uint32_t>(0x80000000u | v));
  } else {
    throw MlsError(MlsError::Kind::Invalid, "vector too long to encode");
  }
}

std::uint64_t Reader::get(int n) {
  // pos_ never passes the end, so the subtraction cannot wrap. A failed read leaves the position
  // unmoved.
  if (data_.size() - pos_ < static_cast<std::size_t>(n)) {
    throw MlsError(MlsError::Kind::Decode, "structure ends early");
  }
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | data_[pos_++];
  return v;
}

std::size_t Reader::varint() {
  const std::size_t start = pos_;
  const std::uint8_t first = u8();
  const int prefix = first >> 6;
  std::size_t v = first & 0x3f;
  if (prefix == 3) throw MlsError(MlsError::Kind::Decode, "invalid variable-length integer");
  const int extra = prefix == 0 ? 0 : prefix == 1 ? 1 : 3;
  for (int i = 0; i < extra; ++i) v = (v << 8) | u8();
  // RFC 9420 requires the minimum encoding.
  if ((prefix == 1 && v < (1u << 6)) || (prefix == 2 && v < (1u << 14))) {
    pos_ = start;
    throw MlsError(MlsError::Kind::Decode, "non-minimal variable-length integer");
  }
  return v;
}

// Returns a view into the reader's input, not a copy, so that input must outlive it.
View Reader::raw(std::size_t n) {
  if (data_.size() - pos_ < n) throw MlsError(MlsError::Kind::Decode, "structure ends early");
  View v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

bool read_presence(Reader& r) {
  const std::uint8_t p = r.u8();
  if (p > 1) throw MlsError(MlsError::Kind::Decode, "invalid optional presence byte");
  return p == 1;
}

Bytes concat(View a, View b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string hex(View bytes) { return base::hex_encode(bytes); }

Bytes unhex(std::string_view text) {
  try {
    return base::hex_decode(text);
  } catch (const base::EncodingError& e) {
    throw MlsError(MlsError::Kind::Decode, e.kind() == base::EncodingError::Kind::OddLength
                                               ? "odd-length hex"
                                               : "invalid hex digit");
  }
}

}  // namespace fenra::edge::mls
