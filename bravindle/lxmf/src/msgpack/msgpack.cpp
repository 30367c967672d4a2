/*
 * Reads and writes the MessagePack pieces that record decoders are built from. A reader looks at
 * the marker, checks that the bytes it calls for are there, and advances the cursor as its last
 * step, which is what leaves the cursor in place on failure. Array and map headers share one
 * length reader, and the float-aware reader hands everything but floats to the integer one.
 * Skipping and integer writing go to the core, with the core's skip failures translated into this
 * codec's kinds.
 */
#include "bravindle/lxmf/msgpack.hpp"

#include <bit>
#include <cmath>

#include "bravindle/core/msgpack.hpp"

namespace bravindle::lxmf {
namespace {

using K = PropagationCodecError::Kind;

// n big-endian bytes after the marker at `at`; false when they run past the end.
bool be_after(Bytes in, std::size_t at, int n, std::uint64_t& v) {
  // Needs `at` to be inside the input, or the subtraction wraps; callers check the cursor first.
  // With 5 bytes and the marker at index 2, two bytes follow, so n = 4 fails.
  if (in.size() - at - 1 < static_cast<std::size_t>(n)) return false;
  v = 0;
  for (int i = 1; i <= n; ++i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return true;
}

// A header whose count sits in the marker's low bits (fix form) or in 2 or 4 bytes after it.
CodecResult<std::uint64_t> read_len(Bytes in, std::size_t& cursor, std::uint8_t fix_base,
                                    std::uint8_t m16, std::uint8_t m32) {
  if (cursor >= in.size()) return Err{PropagationCodecError(K::Truncated)};
  const std::uint8_t m = in[cursor];
  // For arrays the base is 0x90, so marker 0x93 is a header of 3 elements in a single byte.
  if (m >= fix_base && m <= fix_base + 0x0F) {
    ++cursor;
    return std::uint64_t{m & 0x0Fu};
  }
  if (m != m16 && m != m32) return Err{PropagationCodecError(K::InvalidType)};
  std::uint64_t n = 0;
  const int width = m == m16 ? 2 : 4;
  if (!be_after(in, cursor, width, n)) return Err{PropagationCodecError(K::Truncated)};
  cursor += 1 + static_cast<std::size_t>(width);
  // The count is as claimed by the input and is not compared with the bytes left; a caller has to
  // bound it before reserving memory by it.
  return n;
}

}  // namespace

std::string PropagationCodecError::display() const {
  // Indexed by the numeric value of Kind, so the texts must stay in the enum's order and a new
  // kind needs its text at the same position.
  static constexpr const char* kTexts[] = {
      "truncated propagation data",
      "invalid propagation msgpack type",
      "invalid propagation value length",
      "multi-message propagation upload (peer /offer form)",
      "invalid propagation value",
      "propagation value exceeds codec limits",
      "trailing propagation data",
      "propagation destination does not match",
  };
  return kTexts[static_cast<std::size_t>(kind)];
}

CodecResult<std::uint64_t> lxmf_read_uint(Bytes bytes, std::size_t& cursor) {
  if (cursor >= bytes.size()) return Err{PropagationCodecError(K::Truncated)};
  const std::uint8_t m = bytes[cursor];
  if (m <= 0x7F) {
    ++cursor;
    return std::uint64_t{m};
  }
  // Negative fixints, -32 to -1. The marker alone settles it, so no further bytes are needed to
  // refuse.
  if (m >= 0xE0) return Err{PropagationCodecError(K::ExceedsLimits)};
  const bool is_unsigned = m >= 0xCC && m <= 0xCF;
  const bool is_signed = m >= 0xD0 && m <= 0xD3;
  if (!is_unsigned && !is_signed) return Err{PropagationCodecError(K::InvalidType)};
  // The low two bits of each marker family give the power of two: 0xCC is 1 byte, 0xCE is 4, 0xD3
  // is 8.
  const int width = 1 << (is_unsigned ? m - 0xCC : m - 0xD0);
  std::uint64_t v = 0;
  if (!be_after(bytes, cursor, width, v)) return Err{PropagationCodecError(K::Truncated)};
  // The top bit of the encoded width is the sign: 0xD0 0x80 is -128 and is refused, while 0xD1
  // 0x00 0x05 reads as 5.
  if (is_signed && (v >> (8 * width - 1)) != 0) return Err{PropagationCodecError(K::ExceedsLimits)};
  cursor += 1 + static_cast<std::size_t>(width);
  return v;
}

CodecResult<std::uint64_t> lxmf_read_uint_or_float(Bytes bytes, std::size_t& cursor) {
  // An empty remainder also goes to the integer reader, which reports it as Truncated.
  if (cursor >= bytes.size() || (bytes[cursor] != 0xCA && bytes[cursor] != 0xCB)) {
    return lxmf_read_uint(bytes, cursor);
  }
  const int width = bytes[cursor] == 0xCA ? 4 : 8;
  std::uint64_t bits = 0;
  if (!be_after(bytes, cursor, width, bits)) return Err{PropagationCodecError(K::Truncated)};
  const double v = width == 4 ? std::bit_cast<float>(static_cast<std::uint32_t>(bits))
                              : std::bit_cast<double>(bits);
  if (!std::isfinite(v) || v < 0.0) return Err{PropagationCodecError(K::InvalidValue)};
  // The bound is 2^64 itself, which a double holds exactly. It has to be tested before the cast
  // below, since converting a double outside the target's range is undefined behaviour.
  if (v >= 18446744073709551616.0) return Err{PropagationCodecError(K::ExceedsLimits)};
  cursor += 1 + static_cast<std::size_t>(width);
  return static_cast<std::uint64_t>(v);
}

CodecResult<std::uint64_t> lxmf_read_array_len(Bytes bytes, std::size_t& cursor) {
  return read_len(bytes, cursor, 0x90, 0xDC, 0xDD);
}

CodecResult<std::uint64_t> lxmf_read_map_len(Bytes bytes, std::size_t& cursor) {
  return read_len(bytes, cursor, 0x80, 0xDE, 0xDF);
}

std::optional<PropagationCodecError> lxmf_skip_value(Bytes bytes, std::size_t& cursor,
                                                     unsigned depth) {
  const auto failure = skip_msgpack_value_reporting(bytes, cursor, depth);
  if (!failure) return std::nullopt;
  // Any core failure other than running out of input is reported as InvalidType.
  return *failure == MsgpackSkipFailure::Truncated ? PropagationCodecError(K::Truncated)
                                                   : PropagationCodecError(K::InvalidType);
}

CodecResult<Bytes> lxmf_value_bytes(Bytes bytes, std::size_t& cursor) {
  const std::size_t start = cursor;
  if (const auto failure = lxmf_skip_value(bytes, cursor, kMsgpackSkipDepth)) {
    return Err{*failure};
  }
  // A view into the caller's bytes, not a copy, so it is valid only as long as they are.
  return bytes.subspan(start, cursor - start);
}

void lxmf_write_uint(std::vector<std::uint8_t>& buffer, std::uint64_t value) {
  msgpack_write_uint(buffer, value);
}

void lxmf_write_array_len(std::vector<std::uint8_t>& buffer, std::uint64_t count) {
  if (count <= 15) {
    buffer.push_back(static_cast<std::uint8_t>(0x90 + count));
    return;
  }
  // Picks the shorter header that holds the count: 300 is written as 0xDC 0x01 0x2C. Four bytes
  // are the widest form, so the count must fit in 32 bits.
  const int width = count < 65536 ? 2 : 4;
  buffer.push_back(width == 2 ? 0xDC : 0xDD);
  for (int i = width - 1; i >= 0; --i) buffer.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
}

void lxmf_write_id_list(std::vector<std::uint8_t>& buffer,
                        std::span<const std::array<std::uint8_t, 32>> ids) {
  lxmf_write_array_len(buffer, ids.size());
  for (const auto& id : ids) {
    // Marker and length byte (0x20 is 32) precede each id, so an id takes 34 bytes and a list of
    // two takes 69 with its one-byte header.
    buffer.push_back(0xC4);
    buffer.push_back(0x20);
    buffer.insert(buffer.end(), id.begin(), id.end());
  }
}

}  // namespace bravindle::lxmf
