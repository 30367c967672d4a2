#include "codec.hpp"

namespace fenra::edge::mls {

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

std::string hex(View bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Bytes unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) throw MlsError(MlsError::Kind::Decode, "odd-length hex");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) throw MlsError(MlsError::Kind::Decode, "invalid hex digit");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace fenra::edge::mls
