/*
 * Decodes a propagation node's announce from MessagePack into a struct. One cursor moves through
 * the input in wire order, and the first read that fails ends the decode with its error. Surplus
 * array elements are skipped, but bytes after the outer array are an error.
 */
#include "bravindle/lxmf/node_announce.hpp"

#include "bravindle/core/msgpack.hpp"

namespace bravindle::lxmf {
namespace {

using K = PropagationCodecError::Kind;

// Accepts just the two MessagePack booleans, 0xC2 for false and 0xC3 for true, and leaves the
// cursor in place on failure.
CodecResult<bool> read_bool(Bytes bytes, std::size_t& cursor) {
  if (cursor >= bytes.size()) return Err{PropagationCodecError(K::Truncated)};
  const std::uint8_t m = bytes[cursor];
  if (m != 0xC2 && m != 0xC3) return Err{PropagationCodecError(K::InvalidType)};
  ++cursor;
  return m == 0xC3;
}

}  // namespace

CodecResult<PropagationNodeAnnounce> decode_propagation_node_announce(Bytes bytes) {
#define TRY_READ(target, expr)          \
  do {                                  \
    auto r_ = (expr);                   \
    if (!r_.ok()) return Err{r_.error()}; \
    target = r_.value();                \
  } while (0)
  std::size_t at = 0;
  std::uint64_t count = 0;
  TRY_READ(count, lxmf_read_array_len(bytes, at));
  if (count < 7) return Err{PropagationCodecError(K::InvalidLength)};
  PropagationNodeAnnounce out;
  TRY_READ(out.legacy_flag, read_bool(bytes, at));
  TRY_READ(out.timebase, lxmf_read_uint(bytes, at));
  TRY_READ(out.propagation_enabled, read_bool(bytes, at));
  TRY_READ(out.transfer_limit, lxmf_read_uint_or_float(bytes, at));
  TRY_READ(out.sync_limit, lxmf_read_uint_or_float(bytes, at));
  std::uint64_t costs = 0;
  TRY_READ(costs, lxmf_read_array_len(bytes, at));
  if (costs < 3) return Err{PropagationCodecError(K::InvalidLength)};
  TRY_READ(out.stamp_cost, lxmf_read_uint(bytes, at));
  TRY_READ(out.stamp_flexibility, lxmf_read_uint(bytes, at));
  TRY_READ(out.peering_cost, lxmf_read_uint(bytes, at));
  for (std::uint64_t i = 3; i < costs; ++i) {
    if (const auto e = lxmf_skip_value(bytes, at, kMsgpackSkipDepth)) return Err{*e};
  }
  std::uint64_t entries = 0;
  TRY_READ(entries, lxmf_read_map_len(bytes, at));
  // An entry needs at least one byte, so a larger count cannot be met; checking before reserve
  // keeps a header of a few bytes from requesting billions of slots.
  if (entries > bytes.size() - at) return Err{PropagationCodecError(K::InvalidLength)};
  out.metadata.reserve(static_cast<std::size_t>(entries));
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::uint64_t key = 0;
    TRY_READ(key, lxmf_read_uint(bytes, at));
    Bytes value;
    // The value is kept still encoded, header included, rather than decoded.
    TRY_READ(value, lxmf_value_bytes(bytes, at));
    out.metadata.emplace_back(key, std::vector<std::uint8_t>(value.begin(), value.end()));
  }
  // Seven elements were read above, so an outer array of 9 skips two here.
  for (std::uint64_t i = 7; i < count; ++i) {
    if (const auto e = lxmf_skip_value(bytes, at, kMsgpackSkipDepth)) return Err{*e};
  }
#undef TRY_READ
  if (at != bytes.size()) return Err{PropagationCodecError(K::TrailingData)};
  return out;
}

}  // namespace bravindle::lxmf
