#pragma once

// MessagePack cursor primitives of the LXMF records: the same walk as the core's, but every
// failure says which PropagationCodecError it is, so record decoders can report why they
// refused. Readers leave the cursor where it was when they fail. Pure; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bravindle/core/result.hpp"

namespace bravindle::lxmf {

using Bytes = std::span<const std::uint8_t>;

struct PropagationCodecError {
  enum class Kind : std::uint8_t {
    Truncated,
    InvalidType,
    InvalidLength,
    MultiMessageUpload,
    InvalidValue,
    ExceedsLimits,
    TrailingData,
    DestinationMismatch,
  };
  Kind kind = Kind::Truncated;

  PropagationCodecError() = default;
  PropagationCodecError(Kind k) : kind(k) {}
  // "truncated propagation data", "invalid propagation msgpack type", ...
  std::string display() const;
  bool operator==(const PropagationCodecError&) const = default;
};

template <class T>
using CodecResult = Result<T, PropagationCodecError>;

// Positive fixint, 0xCC..0xCF and the signed forms 0xD0..0xD3 holding a value that is not
// negative. Negative: ExceedsLimits; not an integer: InvalidType; past the end: Truncated.
CodecResult<std::uint64_t> lxmf_read_uint(Bytes bytes, std::size_t& cursor);
// Also float32 and float64: finite and not below zero (-0.0 passes), else InvalidValue; 2^64 or
// more ExceedsLimits; otherwise truncated toward zero.
CodecResult<std::uint64_t> lxmf_read_uint_or_float(Bytes bytes, std::size_t& cursor);
CodecResult<std::uint64_t> lxmf_read_array_len(Bytes bytes, std::size_t& cursor);
CodecResult<std::uint64_t> lxmf_read_map_len(Bytes bytes, std::size_t& cursor);
// Skips one value: Truncated when the input ends inside it, InvalidType for 0xC1 or a container
// met with the depth used up.
std::optional<PropagationCodecError> lxmf_skip_value(Bytes bytes, std::size_t& cursor,
                                                     unsigned depth);
// Skips one value at depth 64 and returns its encoding.
CodecResult<Bytes> lxmf_value_bytes(Bytes bytes, std::size_t& cursor);

void lxmf_write_uint(std::vector<std::uint8_t>& buffer, std::uint64_t value);
void lxmf_write_array_len(std::vector<std::uint8_t>& buffer, std::uint64_t count);
// An array header, then each 32-byte id as bin8.
void lxmf_write_id_list(std::vector<std::uint8_t>& buffer,
                        std::span<const std::array<std::uint8_t, 32>> ids);

}  // namespace bravindle::lxmf
