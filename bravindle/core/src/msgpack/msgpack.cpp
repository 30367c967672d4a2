/*
 * Encodes and decodes MessagePack in three ways over one cursor model: typed readers that take a
 * single expected item, a reader that builds a MsgpackValue tree, and a skipper that only finds
 * where a value ends. They all go through get_be and advance or an equal bounds check, so a
 * declared length cannot carry the cursor past the input. Writers append to the caller's buffer,
 * and the value writer picks the shortest form. A failed read may leave the cursor past the marker
 * or deeper, so callers that want to try another type must save it first.
 */
#include "bravindle/core/msgpack.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace bravindle {
namespace {

// Writes the low `bytes` bytes of v, highest first: 0x1234 in two bytes is 12 34. Higher bits are
// dropped, which the negative integers in write_msgpack_value rely on.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads `n` big-endian bytes at the cursor; false when they run past the end.
bool get_be(MsgpackBytes in, std::size_t& at, int n, std::uint64_t& v) {
  // Testing at against the size first keeps the subtraction from wrapping. On failure neither the
  // cursor nor v has changed.
  if (at > in.size() || in.size() - at < static_cast<std::size_t>(n)) return false;
  v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | in[at++];
  return true;
}

// Moves the cursor `n` bytes on when they lie inside the input.
bool advance(MsgpackBytes in, std::size_t& at, std::uint64_t n) {
  // Compares n with what remains instead of adding it to the cursor, so a very large n cannot
  // overflow the check.
  if (at > in.size() || in.size() - at < n) return false;
  at += static_cast<std::size_t>(n);
  return true;
}

// The width of the length or count field of a sized marker, 0 when the marker has none.
int length_width(std::uint8_t m) {
  // Arrays (0xDC, 0xDD) and maps (0xDE, 0xDF) have no one-byte form, so their fields start at two
  // bytes, while bin, ext and str start at one.
  switch (m) {
    case 0xC4:
    case 0xC7:
    case 0xD9:
      return 1;
    case 0xC5:
    case 0xC8:
    case 0xDA:
    case 0xDC:
    case 0xDE:
      return 2;
    case 0xC6:
    case 0xC9:
    case 0xDB:
    case 0xDD:
    case 0xDF:
      return 4;
    default:
      return 0;
  }
}

// Strict UTF-8: each lead byte fixes how many continuation bytes must follow, and the decoded code
// point is then range checked. Empty input is valid.
bool valid_utf8(MsgpackBytes s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // 0xC0 and 0xC1 are left out because they could only encode code points that fit in one byte.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else
      return false;
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. E0 80 80 decodes to 0,
    // ED A0 80 to 0xD800 and F4 90 80 80 to 0x110000, so all three fail.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Picks the smallest header that holds n. A zero fix_base or m8 says the type has no such form. A
// 5-byte string gets A5, a 40-byte one D9 28, and an array of 20 items DC 00 14.
void write_len_form(std::vector<std::uint8_t>& out, std::uint64_t n, std::uint8_t fix_base,
                    std::uint64_t fix_max, std::uint8_t m8, std::uint8_t m16, std::uint8_t m32) {
  if (fix_base != 0 && n <= fix_max) {
    out.push_back(static_cast<std::uint8_t>(fix_base + n));
  } else if (m8 != 0 && n <= 0xFF) {
    out.push_back(m8);
    put_be(out, n, 1);
  } else if (n <= 0xFFFF) {
    out.push_back(m16);
    put_be(out, n, 2);
  } else {
    out.push_back(m32);
    put_be(out, n, 4);
  }
}

MsgpackValueError value_error(MsgpackValueError::Kind kind, std::string cause = {}) {
  return MsgpackValueError{kind, std::move(cause)};
}

constexpr const char* kShort = "failed to fill whole buffer";

using ValueResult = Result<MsgpackValue, MsgpackValueError>;

ValueResult read_value(MsgpackBytes in, std::size_t& at, std::uint16_t depth);

// The payload of a str, bin or ext item, read with the reduced depth.
Result<std::vector<std::uint8_t>, MsgpackValueError> read_payload(MsgpackBytes in, std::size_t& at,
                                                                  std::uint64_t len,
                                                                  std::uint16_t depth) {
  // A str, bin or ext item costs one level more than a number. With a depth of 1 an integer is
  // read, but even an empty string ends in DepthExhausted.
  if (depth == 0) return Err{value_error(MsgpackValueError::Kind::DepthExhausted)};
  const std::size_t available = at <= in.size() ? in.size() - at : 0;
  // The declared length is checked against the input before anything is allocated, so a short
  // message claiming gigabytes costs no memory.
  if (available < len) {
    return Err{value_error(MsgpackValueError::Kind::DataRead,
                           "Expected " + std::to_string(len) + " bytes, read " +
                               std::to_string(available) + " bytes")};
  }
  std::vector<std::uint8_t> out(in.begin() + static_cast<std::ptrdiff_t>(at),
                                in.begin() + static_cast<std::ptrdiff_t>(at + len));
  at += static_cast<std::size_t>(len);
  return out;
}

ValueResult read_value(MsgpackBytes in, std::size_t& at, std::uint16_t depth) {
  using K = MsgpackValueError::Kind;
  if (depth == 0) return Err{value_error(K::DepthExhausted)};
  // Each container uses two levels: one here and one when its elements are read with inner - 1. An
  // array of integers therefore needs a depth of 3, an empty array 2.
  const std::uint16_t inner = depth - 1;
  if (at >= in.size()) return Err{value_error(K::MarkerRead, kShort)};
  const std::uint8_t m = in[at++];
  std::uint64_t n = 0;
  auto fixed = [&](int width) -> bool { return get_be(in, at, width, n); };

  if (m <= 0x7F) return MsgpackValue::of_uint(m);
  // The marker is the value itself as a signed byte: 0xFF is -1 and 0xE0 is -32.
  if (m >= 0xE0) return MsgpackValue::of_int(static_cast<std::int8_t>(m));
  // 0xC1 reads as nil here, whereas the skipper reports it as Reserved.
  if (m == 0xC0 || m == 0xC1) return MsgpackValue::nil();
  if (m == 0xC2 || m == 0xC3) return MsgpackValue::of_bool(m == 0xC3);
  if (m >= 0xCC && m <= 0xCF) {
    // The low marker bits give the width: 0xCC to 0xCF stand for 1, 2, 4 and 8 bytes.
    if (!fixed(1 << (m - 0xCC))) return Err{value_error(K::DataRead, kShort)};
    return MsgpackValue::of_uint(n);
  }
  if (m >= 0xD0 && m <= 0xD3) {
    const int width = 1 << (m - 0xD0);
    if (!fixed(width)) return Err{value_error(K::DataRead, kShort)};
    // Sign-extend from the encoded width.
    const int shift = 64 - 8 * width;
    // Moves the encoded sign bit to the top and shifts it back down. For D0 FF, n is 0xFF and the
    // shift is 56, which gives -1.
    const auto v = static_cast<std::int64_t>(n << shift) >> shift;
    return MsgpackValue::of_int(v);
  }
  if (m == 0xCA) {
    if (!fixed(4)) return Err{value_error(K::DataRead, kShort)};
    return MsgpackValue::of_f32(std::bit_cast<float>(static_cast<std::uint32_t>(n)));
  }
  if (m == 0xCB) {
    if (!fixed(8)) return Err{value_error(K::DataRead, kShort)};
    return MsgpackValue::of_f64(std::bit_cast<double>(n));
  }

  // Sized items: fix forms carry the size in the marker, the others in a field after it.
  bool is_str = false, is_bin = false, is_ext = false, is_array = false;
  if (m >= 0xA0 && m <= 0xBF) {
    is_str = true;
    n = m & 0x1F;
  } else if (m >= 0x90 && m <= 0x9F) {
    is_array = true;
    n = m & 0x0F;
  } else if (m >= 0x80 && m <= 0x8F) {
    // A map sets none of the flags; the code below takes what is neither str, bin, ext nor array
    // as a map. Here n counts pairs.
    n = m & 0x0F;
  } else if (m >= 0xD4 && m <= 0xD8) {
    is_ext = true;
    // Fixed ext sizes are powers of two: 0xD4 to 0xD8 mean 1, 2, 4, 8 and 16 bytes.
    n = std::uint64_t{1} << (m - 0xD4);
  } else {
    // Only 0xC4 to 0xC9 and 0xD9 to 0xDF get this far, and length_width knows a nonzero width for
    // each of them.
    if (!fixed(length_width(m))) return Err{value_error(K::DataRead, kShort)};
    is_str = m >= 0xD9 && m <= 0xDB;
    is_bin = m >= 0xC4 && m <= 0xC6;
    is_ext = m >= 0xC7 && m <= 0xC9;
    is_array = m == 0xDC || m == 0xDD;
  }

  if (is_str || is_bin) {
    auto data = read_payload(in, at, n, inner);
    if (!data) return Err{data.error()};
    MsgpackValue v;
    v.kind = is_str ? MsgpackValue::Kind::String : MsgpackValue::Kind::Binary;
    v.bytes = std::move(data).value();
    // Bad UTF-8 is no read error. The raw bytes are kept and flagged, and write_msgpack_value
    // later acts on the flag.
    if (is_str) v.utf8_valid = valid_utf8(v.bytes);
    return v;
  }
  if (is_ext) {
    // The type byte sits between the length field and the data and is not counted in n.
    std::uint64_t type = 0;
    if (!get_be(in, at, 1, type)) return Err{value_error(K::DataRead, kShort)};
    auto data = read_payload(in, at, n, inner);
    if (!data) return Err{data.error()};
    return MsgpackValue::of_ext(static_cast<std::int8_t>(type), data.value());
  }
  // Besides enforcing the limit, this guarantees that inner is at least 1, so inner - 1 in the
  // loop cannot wrap around.
  if (inner == 0) return Err{value_error(K::DepthExhausted)};
  MsgpackValue v;
  v.kind = is_array ? MsgpackValue::Kind::Array : MsgpackValue::Kind::Map;
  // Grows with what is read, never from the declared count.
  for (std::uint64_t i = 0; i < n; ++i) {
    auto first = read_value(in, at, inner - 1);
    if (!first) return Err{first.error()};
    if (is_array) {
      v.array.push_back(std::move(first).value());
      continue;
    }
    auto second = read_value(in, at, inner - 1);
    if (!second) return Err{second.error()};
    // Pairs are stored in input order, and duplicate keys are all kept.
    v.map.emplace_back(std::move(first).value(), std::move(second).value());
  }
  return v;
}

}  // namespace

std::vector<std::uint8_t>& msgpack_push_byte(std::vector<std::uint8_t>& buffer, std::uint8_t byte) {
  buffer.push_back(byte);
  return buffer;
}

// The fixed-width writers emit their own marker however small the value is: 5 becomes CC 05.
// msgpack_write_uint chooses the shortest form instead.
std::vector<std::uint8_t>& msgpack_write_u8(std::vector<std::uint8_t>& buffer, std::uint8_t value) {
  buffer.push_back(0xCC);
  put_be(buffer, value, 1);
  return buffer;
}

std::vector<std::uint8_t>& msgpack_write_u16(std::vector<std::uint8_t>& buffer,
                                             std::uint16_t value) {
  buffer.push_back(0xCD);
  put_be(buffer, value, 2);
  return buffer;
}

std::vector<std::uint8_t>& msgpack_write_u32(std::vector<std::uint8_t>& buffer,
                                             std::uint32_t value) {
  buffer.push_back(0xCE);
  put_be(buffer, value, 4);
  return buffer;
}

std::vector<std::uint8_t>& msgpack_write_u64(std::vector<std::uint8_t>& buffer,
                                             std::uint64_t value) {
  buffer.push_back(0xCF);
  put_be(buffer, value, 8);
  return buffer;
}

// 127 is written as 7F, 128 as CC 80 and 256 as CD 01 00.
void msgpack_write_uint(std::vector<std::uint8_t>& buffer, std::uint64_t value) {
  if (value < 128) {
    msgpack_push_byte(buffer, static_cast<std::uint8_t>(value));
  } else if (value < 0x100) {
    msgpack_write_u8(buffer, static_cast<std::uint8_t>(value));
  } else if (value < 0x10000) {
    msgpack_write_u16(buffer, static_cast<std::uint16_t>(value));
  } else if (value < 0x100000000ULL) {
    msgpack_write_u32(buffer, static_cast<std::uint32_t>(value));
  } else {
    msgpack_write_u64(buffer, value);
  }
}

// Bin has no form with the size in the marker, so even an empty one takes two bytes, C4 00. The
// caller has to append exactly `length` bytes afterwards.
void msgpack_write_bin_header(std::vector<std::uint8_t>& buffer, std::size_t length) {
  write_len_form(buffer, length, 0, 0, 0xC4, 0xC5, 0xC6);
}

void msgpack_write_bin(std::vector<std::uint8_t>& buffer, MsgpackBytes bytes) {
  msgpack_write_bin_header(buffer, bytes.size());
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

// Writes the bytes as given without a UTF-8 check. Up to 31 bytes the header is a single byte.
void msgpack_write_str(std::vector<std::uint8_t>& buffer, std::string_view text) {
  write_len_form(buffer, text.size(), 0xA0, 31, 0xD9, 0xDA, 0xDB);
  buffer.insert(buffer.end(), text.begin(), text.end());
}

// Accepts only the unsigned forms. A non-negative number stored under a signed marker such as 0xD0
// gives nullopt.
std::optional<std::uint64_t> msgpack_read_uint(MsgpackBytes bytes, std::size_t& cursor) {
  if (cursor >= bytes.size()) return std::nullopt;
  const std::uint8_t m = bytes[cursor++];
  if (m <= 0x7F) return m;
  if (m < 0xCC || m > 0xCF) return std::nullopt;
  std::uint64_t v = 0;
  if (!get_be(bytes, cursor, 1 << (m - 0xCC), v)) return std::nullopt;
  return v;
}

// The result is a view into the input, not a copy, so it is valid only as long as the input is.
// Str markers are refused.
std::optional<MsgpackBytes> msgpack_read_bin(MsgpackBytes bytes, std::size_t& cursor) {
  if (cursor >= bytes.size()) return std::nullopt;
  const std::uint8_t m = bytes[cursor++];
  if (m < 0xC4 || m > 0xC6) return std::nullopt;
  std::uint64_t n = 0;
  if (!get_be(bytes, cursor, length_width(m), n)) return std::nullopt;
  const std::size_t start = cursor;
  if (!advance(bytes, cursor, n)) return std::nullopt;
  return bytes.subspan(start, static_cast<std::size_t>(n));
}

// Takes sizes from the marker or from a one- or two-byte field, so up to 65535 bytes. The view
// shares the input's lifetime, and its UTF-8 is not checked; msgpack_read_text does that.
std::optional<MsgpackBytes> msgpack_read_str(MsgpackBytes bytes, std::size_t& cursor) {
  if (cursor >= bytes.size()) return std::nullopt;
  const std::uint8_t m = bytes[cursor++];
  std::uint64_t n = 0;
  if (m >= 0xA0 && m <= 0xBF) {
    n = m & 0x1F;
  } else if (m == 0xD9 || m == 0xDA) {
    if (!get_be(bytes, cursor, length_width(m), n)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const std::size_t start = cursor;
  if (!advance(bytes, cursor, n)) return std::nullopt;
  return bytes.subspan(start, static_cast<std::size_t>(n));
}

// Returns an owned copy. When the UTF-8 is bad the cursor has already moved past the string.
std::optional<std::string> msgpack_read_text(MsgpackBytes bytes, std::size_t& cursor) {
  const std::optional<MsgpackBytes> str = msgpack_read_str(bytes, cursor);
  if (!str || !valid_utf8(*str)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(str->data()), str->size());
}

// A 32-bit float widens to double without loss. Integer markers are not converted and give
// nullopt.
std::optional<double> msgpack_read_float(MsgpackBytes bytes, std::size_t& cursor) {
  if (cursor >= bytes.size()) return std::nullopt;
  const std::uint8_t m = bytes[cursor++];
  std::uint64_t v = 0;
  if (m == 0xCA) {
    if (!get_be(bytes, cursor, 4, v)) return std::nullopt;
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v)));
  }
  if (m == 0xCB) {
    if (!get_be(bytes, cursor, 8, v)) return std::nullopt;
    return std::bit_cast<double>(v);
  }
  return std::nullopt;
}

// Returns the number of pairs, so the caller has twice as many values to read. The count is as
// declared and not compared with the remaining input.
std::optional<std::uint64_t> msgpack_read_map_header(MsgpackBytes bytes, std::size_t& cursor) {
  if (cursor >= bytes.size()) return std::nullopt;
  const std::uint8_t m = bytes[cursor++];
  if (m >= 0x80 && m <= 0x8F) return m & 0x0F;
  std::uint64_t n = 0;
  if (m == 0xDE && get_be(bytes, cursor, 2, n)) return n;
  if (m == 0xDF && get_be(bytes, cursor, 4, n)) return n;
  return std::nullopt;
}

// Steps over one value without building it. Depth counts only containers, one per level, unlike
// read_value: with 0 a number or string still passes, but even an empty array gives
// DepthExhausted. On failure the cursor stays where the walk stopped.
std::optional<MsgpackSkipFailure> skip_msgpack_value_reporting(MsgpackBytes bytes,
                                                               std::size_t& cursor,
                                                               unsigned depth) {
  using F = MsgpackSkipFailure;
  // An empty optional means success here; a value names the failure.
  constexpr std::optional<F> kDone;
  auto step = [&](bool ok) { return ok ? kDone : std::optional<F>(F::Truncated); };
  if (cursor >= bytes.size()) return F::Truncated;
  const std::uint8_t m = bytes[cursor++];
  if (m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3) return kDone;
  if (m == 0xC1) return F::Reserved;
  std::uint64_t n = 0;
  if (m >= 0xA0 && m <= 0xBF) return step(advance(bytes, cursor, m & 0x1F));
  switch (m) {
    case 0xC4:
    case 0xC5:
    case 0xC6:
    case 0xD9:
    case 0xDA:
    case 0xDB:
      // The order matters: get_be fills n and moves past the length field before advance uses it.
      return step(get_be(bytes, cursor, length_width(m), n) && advance(bytes, cursor, n));
    case 0xCC:
    case 0xD0:
      return step(advance(bytes, cursor, 1));
    case 0xCD:
    case 0xD1:
      return step(advance(bytes, cursor, 2));
    case 0xCE:
    case 0xD2:
    case 0xCA:
      return step(advance(bytes, cursor, 4));
    case 0xCF:
    case 0xD3:
    case 0xCB:
      return step(advance(bytes, cursor, 8));
    case 0xD4:
    case 0xD5:
    case 0xD6:
    case 0xD7:
    case 0xD8:
      // The extra byte is the ext type: 0xD4 skips 2 bytes, 0xD8 skips 17.
      return step(advance(bytes, cursor, 1 + (std::uint64_t{1} << (m - 0xD4))));
    case 0xC7:
    case 0xC8:
    case 0xC9:
      // n comes from at most four bytes, so n + 1 cannot overflow 64 bits.
      return step(get_be(bytes, cursor, length_width(m), n) && advance(bytes, cursor, n + 1));
    default:
      break;
  }
  // What is left are the containers.
  std::uint64_t elements = 0;
  if (m >= 0x90 && m <= 0x9F) {
    elements = m & 0x0F;
  } else if (m >= 0x80 && m <= 0x8F) {
    // Keys and values are skipped as separate elements, so a marker of 0x82 means four of them.
    elements = std::uint64_t{m & 0x0Fu} * 2;
  } else {
    if (!get_be(bytes, cursor, length_width(m), n)) return F::Truncated;
    elements = (m == 0xDE || m == 0xDF) ? n * 2 : n;
  }
  if (depth == 0) return F::DepthExhausted;
  // A huge declared count cannot keep this running past the input: each element takes at least one
  // byte, and the first one missing returns Truncated.
  for (std::uint64_t i = 0; i < elements; ++i) {
    if (const auto failure = skip_msgpack_value_reporting(bytes, cursor, depth - 1)) {
      return failure;
    }
  }
  return kDone;
}

bool skip_msgpack_value(MsgpackBytes bytes, std::size_t& cursor, unsigned depth) {
  return !skip_msgpack_value_reporting(bytes, cursor, depth).has_value();
}

// Returns the encoded bytes of one whole value, marker included, as a view into the input. This
// lets a caller pass a value on or decode it later.
std::optional<MsgpackBytes> msgpack_value_bytes(MsgpackBytes bytes, std::size_t& cursor,
                                                unsigned depth) {
  const std::size_t start = cursor;
  if (!skip_msgpack_value(bytes, cursor, depth)) return std::nullopt;
  return bytes.subspan(start, cursor - start);
}

// Expects an array of two (0x92): a 16-byte bin id and any one value, which stays encoded in
// response. Both are copied, so the result does not depend on the payload's lifetime. Bytes after
// the second element are ignored.
std::optional<UnpackedResponse> unpack_response(MsgpackBytes payload) {
  if (payload.size() < 2 || payload[0] != 0x92) return std::nullopt;
  std::size_t at = 1;
  const auto id = msgpack_read_bin(payload, at);
  if (!id || id->size() != 16) return std::nullopt;
  const auto value = msgpack_value_bytes(payload, at, kMsgpackSkipDepth);
  if (!value) return std::nullopt;
  UnpackedResponse out;
  std::copy(id->begin(), id->end(), out.request_id.begin());
  out.response.assign(value->begin(), value->end());
  return out;
}

MsgpackValue MsgpackValue::of_bool(bool v) {
  MsgpackValue x;
  x.kind = Kind::Boolean;
  x.boolean = v;
  return x;
}

MsgpackValue MsgpackValue::of_uint(std::uint64_t v) {
  MsgpackValue x;
  x.kind = Kind::Integer;
  x.unsigned_value = v;
  return x;
}

// Non-negative numbers go through of_uint, so a number made by these two functions has one
// representation whichever marker it came from. signed_value is filled only when negative is set.
MsgpackValue MsgpackValue::of_int(std::int64_t v) {
  if (v >= 0) return of_uint(static_cast<std::uint64_t>(v));
  MsgpackValue x;
  x.kind = Kind::Integer;
  x.negative = true;
  x.signed_value = v;
  return x;
}

MsgpackValue MsgpackValue::of_f32(float v) {
  MsgpackValue x;
  x.kind = Kind::F32;
  x.f32 = v;
  return x;
}

MsgpackValue MsgpackValue::of_f64(double v) {
  MsgpackValue x;
  x.kind = Kind::F64;
  x.f64 = v;
  return x;
}

// Records whether the text is valid UTF-8 instead of refusing it.
MsgpackValue MsgpackValue::of_string(std::string_view text) {
  MsgpackValue x;
  x.kind = Kind::String;
  x.bytes.assign(text.begin(), text.end());
  x.utf8_valid = valid_utf8(x.bytes);
  return x;
}

MsgpackValue MsgpackValue::of_binary(MsgpackBytes data) {
  MsgpackValue x;
  x.kind = Kind::Binary;
  x.bytes.assign(data.begin(), data.end());
  return x;
}

MsgpackValue MsgpackValue::of_array(std::vector<MsgpackValue> items) {
  MsgpackValue x;
  x.kind = Kind::Array;
  x.array = std::move(items);
  return x;
}

// Entries are kept in the given order, with no check for duplicate keys.
MsgpackValue MsgpackValue::of_map(std::vector<std::pair<MsgpackValue, MsgpackValue>> entries) {
  MsgpackValue x;
  x.kind = Kind::Map;
  x.map = std::move(entries);
  return x;
}

MsgpackValue MsgpackValue::of_ext(std::int8_t type, MsgpackBytes data) {
  MsgpackValue x;
  x.kind = Kind::Ext;
  x.ext_type = type;
  x.bytes.assign(data.begin(), data.end());
  return x;
}

std::string MsgpackValueError::display() const {
  switch (kind) {
    case Kind::MarkerRead:
      return "I/O error while reading marker byte: " + cause;
    case Kind::DataRead:
      return "I/O error while reading non-marker bytes: " + cause;
    // The depth error carries no cause, so it falls out to the fixed text below.
    case Kind::DepthExhausted:
      break;
  }
  return "depth limit exceeded";
}

// On success the cursor is just past the value, and trailing bytes are left for the caller to
// judge. The depth budget is counted as in read_value, two levels per container.
Result<MsgpackValue, MsgpackValueError> read_msgpack_value(MsgpackBytes bytes, std::size_t& cursor,
                                                           std::uint16_t depth) {
  return read_value(bytes, cursor, depth);
}

void write_msgpack_value(std::vector<std::uint8_t>& buffer, const MsgpackValue& value) {
  using K = MsgpackValue::Kind;
  switch (value.kind) {
    case K::Nil:
      buffer.push_back(0xC0);
      return;
    case K::Boolean:
      buffer.push_back(value.boolean ? 0xC3 : 0xC2);
      return;
    case K::Integer: {
      if (!value.negative) {
        msgpack_write_uint(buffer, value.unsigned_value);
        return;
      }
      const std::int64_t v = value.signed_value;
      // The two's complement bits let put_be cut to the chosen width and keep the value: -32 is
      // E0, -33 is D0 DF and -200 is D1 FF 38.
      const auto bits = static_cast<std::uint64_t>(v);
      if (v >= -32) {
        buffer.push_back(static_cast<std::uint8_t>(bits));
      } else if (v >= -128) {
        buffer.push_back(0xD0);
        put_be(buffer, bits, 1);
      } else if (v >= -32768) {
        buffer.push_back(0xD1);
        put_be(buffer, bits, 2);
      } else if (v >= -2147483648LL) {
        buffer.push_back(0xD2);
        put_be(buffer, bits, 4);
      } else {
        buffer.push_back(0xD3);
        put_be(buffer, bits, 8);
      }
      return;
    }
    case K::F32:
      buffer.push_back(0xCA);
      put_be(buffer, std::bit_cast<std::uint32_t>(value.f32), 4);
      return;
    case K::F64:
      buffer.push_back(0xCB);
      put_be(buffer, std::bit_cast<std::uint64_t>(value.f64), 8);
      return;
    case K::String:
      // Bytes that are not UTF-8 go out as bin, so such a String reads back as Binary. The bytes
      // are checked again here and the flag alone is not relied on.
      if (!value.utf8_valid || !valid_utf8(value.bytes)) {
        msgpack_write_bin(buffer, value.bytes);
        return;
      }
      write_len_form(buffer, value.bytes.size(), 0xA0, 31, 0xD9, 0xDA, 0xDB);
      buffer.insert(buffer.end(), value.bytes.begin(), value.bytes.end());
      return;
    case K::Binary:
      msgpack_write_bin(buffer, value.bytes);
      return;
    case K::Array:
      // The zero stands for the missing 8-bit form: 15 items give 9F, 16 give DC 00 10.
      write_len_form(buffer, value.array.size(), 0x90, 15, 0, 0xDC, 0xDD);
      for (const auto& item : value.array) write_msgpack_value(buffer, item);
      return;
    case K::Map:
      write_len_form(buffer, value.map.size(), 0x80, 15, 0, 0xDE, 0xDF);
      for (const auto& [k, v] : value.map) {
        write_msgpack_value(buffer, k);
        write_msgpack_value(buffer, v);
      }
      return;
    case K::Ext: {
      const std::size_t n = value.bytes.size();
      // These five sizes have markers of their own, and the count of trailing zero bits picks one:
      // 8 bytes give 3 and so 0xD7. Other sizes, zero included, get a length field, such as C7 03
      // for three bytes.
      const bool fix = n == 1 || n == 2 || n == 4 || n == 8 || n == 16;
      if (fix) {
        buffer.push_back(static_cast<std::uint8_t>(0xD4 + std::countr_zero(n)));
      } else {
        write_len_form(buffer, n, 0, 0, 0xC7, 0xC8, 0xC9);
      }
      // In both forms the type byte follows the header and comes before the data, as read_value
      // expects.
      buffer.push_back(static_cast<std::uint8_t>(value.ext_type));
      buffer.insert(buffer.end(), value.bytes.begin(), value.bytes.end());
      return;
    }
  }
}

}  // namespace bravindle
