#pragma once

// MessagePack (big-endian, shortest forms) at two levels:
//  - cursor primitives for the node's per-packet decodes: they read or skip one item at a
//    cursor over the received bytes, answer a flag or an optional value, and return slices into
//    the input (no value tree, no copies);
//  - MsgpackValue, a whole document as a tree, with read_msgpack_value / write_msgpack_value.
// Pure functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bravindle/core/result.hpp"

namespace bravindle {

using MsgpackBytes = std::span<const std::uint8_t>;

// The depth every caller of the cursor skips passes: 64 nested containers succeed, 65 fail.
inline constexpr unsigned kMsgpackSkipDepth = 64;

// Appenders the value writers build on: one raw byte (a positive fixint or a marker), or an
// unsigned integer in the fixed-width form of its width (0xCC..0xCF, big-endian). Each returns
// the buffer so that calls chain.
std::vector<std::uint8_t>& msgpack_push_byte(std::vector<std::uint8_t>& buffer, std::uint8_t byte);
std::vector<std::uint8_t>& msgpack_write_u8(std::vector<std::uint8_t>& buffer, std::uint8_t value);
std::vector<std::uint8_t>& msgpack_write_u16(std::vector<std::uint8_t>& buffer,
                                             std::uint16_t value);
std::vector<std::uint8_t>& msgpack_write_u32(std::vector<std::uint8_t>& buffer,
                                             std::uint32_t value);
std::vector<std::uint8_t>& msgpack_write_u64(std::vector<std::uint8_t>& buffer,
                                             std::uint64_t value);

// The shortest form of the value.
void msgpack_write_uint(std::vector<std::uint8_t>& buffer, std::uint64_t value);
void msgpack_write_bin(std::vector<std::uint8_t>& buffer, MsgpackBytes bytes);
// The bin header alone, for a payload the caller appends itself.
void msgpack_write_bin_header(std::vector<std::uint8_t>& buffer, std::size_t length);
void msgpack_write_str(std::vector<std::uint8_t>& buffer, std::string_view text);

// Positive fixint and 0xCC..0xCF only. The cursor passes the type byte before the type is
// examined, so after a failure it stands one further; callers abandon the decode then.
std::optional<std::uint64_t> msgpack_read_uint(MsgpackBytes bytes, std::size_t& cursor);
// 0xC4..0xC6 with the payload wholly inside the input; a slice of the input.
std::optional<MsgpackBytes> msgpack_read_bin(MsgpackBytes bytes, std::size_t& cursor);
// fixstr, 0xD9 and 0xDA (no str32); bytes not checked for UTF-8.
std::optional<MsgpackBytes> msgpack_read_str(MsgpackBytes bytes, std::size_t& cursor);
// The same string read as owned text: none as well when its bytes are not UTF-8. For decoders
// whose keys and text members must be text, not bytes.
std::optional<std::string> msgpack_read_text(MsgpackBytes bytes, std::size_t& cursor);
// float 32 (widened) or float 64; an integer is not a float here.
std::optional<double> msgpack_read_float(MsgpackBytes bytes, std::size_t& cursor);
// The entry count of a fixmap, map 16 or map 32.
std::optional<std::uint64_t> msgpack_read_map_header(MsgpackBytes bytes, std::size_t& cursor);
// Moves past exactly one complete value. A container fails at depth 0 even when empty; its
// elements are skipped with depth - 1. 0xC1 fails. After a failure the cursor is meaningless.
bool skip_msgpack_value(MsgpackBytes bytes, std::size_t& cursor, unsigned depth);
// The same walk, saying why it stopped: the input ended inside the value, the reserved byte
// 0xC1, or a container met with the depth used up. Layers with typed errors map these.
enum class MsgpackSkipFailure : std::uint8_t { Truncated, Reserved, DepthExhausted };
std::optional<MsgpackSkipFailure> skip_msgpack_value_reporting(MsgpackBytes bytes,
                                                               std::size_t& cursor, unsigned depth);
// Skips one value and returns its own encoding.
std::optional<MsgpackBytes> msgpack_value_bytes(MsgpackBytes bytes, std::size_t& cursor,
                                                unsigned depth);

// A link response: fixarray of two, a bin of exactly 16 bytes (the request id), one value
// (skipped at depth 64). Trailing bytes are ignored; nil comes back as the byte 0xC0.
struct UnpackedResponse {
  std::array<std::uint8_t, 16> request_id{};
  std::vector<std::uint8_t> response;  // the value's encoded bytes
};
std::optional<UnpackedResponse> unpack_response(MsgpackBytes payload);

// The dynamic model. Every integer that is not negative is unsigned, whatever its encoding.
struct MsgpackValue {
  enum class Kind : std::uint8_t {
    Nil,
    Boolean,
    Integer,
    F32,
    F64,
    String,
    Binary,
    Array,
    Map,
    Ext
  };
  Kind kind = Kind::Nil;
  bool boolean = false;
  // Integer: negative values are signed, all others unsigned.
  bool negative = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  float f32 = 0;
  double f64 = 0;
  // String (raw bytes; `utf8_valid` false when they are not UTF-8), Binary and Ext data.
  std::vector<std::uint8_t> bytes;
  bool utf8_valid = true;
  std::int8_t ext_type = 0;
  std::vector<MsgpackValue> array;
  std::vector<std::pair<MsgpackValue, MsgpackValue>> map;  // order and duplicates as read

  static MsgpackValue nil() { return {}; }
  static MsgpackValue of_bool(bool v);
  static MsgpackValue of_uint(std::uint64_t v);
  // Negative values stay signed; the others become unsigned.
  static MsgpackValue of_int(std::int64_t v);
  static MsgpackValue of_f32(float v);
  static MsgpackValue of_f64(double v);
  static MsgpackValue of_string(std::string_view text);
  static MsgpackValue of_binary(MsgpackBytes data);
  static MsgpackValue of_array(std::vector<MsgpackValue> items);
  static MsgpackValue of_map(std::vector<std::pair<MsgpackValue, MsgpackValue>> entries);
  static MsgpackValue of_ext(std::int8_t type, MsgpackBytes data);

  bool operator==(const MsgpackValue&) const = default;
};

struct MsgpackValueError {
  enum class Kind : std::uint8_t { MarkerRead, DataRead, DepthExhausted };
  Kind kind = Kind::MarkerRead;
  std::string cause;  // "failed to fill whole buffer" or "Expected {} bytes, read {} bytes"
  // "I/O error while reading marker byte: {}", "I/O error while reading non-marker bytes: {}",
  // "depth limit exceeded".
  std::string display() const;
};

// Reads one value. Each value needs a depth of at least 1, and its payload or elements are read
// with depth - 1, which must itself be at least 1: each level of nesting costs two units. 0xC1
// reads as Nil. Payload buffers never grow past what the input holds (at most 65536 reserved),
// and containers grow only with elements actually read.
Result<MsgpackValue, MsgpackValueError> read_msgpack_value(MsgpackBytes bytes, std::size_t& cursor,
                                                           std::uint16_t depth);
// The shortest form of each value; a String that is not UTF-8 is written as a bin item.
void write_msgpack_value(std::vector<std::uint8_t>& buffer, const MsgpackValue& value);

}  // namespace bravindle
