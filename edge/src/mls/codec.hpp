#pragma once

// The TLS presentation-language encoding MLS uses: big-endian integers and vectors whose
// length is a QUIC-style variable-length integer (1, 2 or 4 bytes; the shortest form only).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/mls/error.hpp"

namespace fenra::edge::mls {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

inline View view_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void raw(View bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void varint(std::size_t v);
  void opaque(View bytes) {
    varint(bytes.size());
    raw(bytes);
  }
  void opaque(std::string_view text) { opaque(view_of(text)); }
  // Writes a vector whose body `body` writes; the length prefix is filled in afterwards.
  template <typename F>
  void vec(F&& body) {
    Writer inner;
    body(inner);
    opaque(inner.out_);
  }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void put(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(View data) : data_(data) {}
  std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  std::size_t varint();
  View raw(std::size_t n);
  Bytes opaque() {
    const std::size_t n = varint();
    View v = raw(n);
    return Bytes(v.begin(), v.end());
  }
  // A reader over the next length-prefixed vector; the caller reads its elements until empty().
  Reader vec() { return Reader(raw(varint())); }
  bool empty() const { return pos_ == data_.size(); }
  std::size_t position() const { return pos_; }
  View consumed_since(std::size_t start) const { return data_.subspan(start, pos_ - start); }
  void expect_end() const {
    if (!empty()) throw MlsError(MlsError::Kind::Decode, "trailing bytes after structure");
  }

 private:
  std::uint64_t get(int n);
  View data_;
  std::size_t pos_ = 0;
};

// Optional<T>: a presence byte (0 or 1) then the value.
template <typename T, typename F>
void write_optional(Writer& w, const std::optional<T>& v, F&& write) {
  if (v) {
    w.u8(1);
    write(w, *v);
  } else {
    w.u8(0);
  }
}

bool read_presence(Reader& r);

Bytes concat(View a, View b);
std::string hex(View bytes);
Bytes unhex(std::string_view text);

}  // namespace fenra::edge::mls
