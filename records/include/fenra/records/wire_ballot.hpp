#pragma once

// One competitor in the merge order that ranks competing revocations. Host code hands two of
// these to the engine to learn which one wins without reading the stored revocation table.

#include <cstdint>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {

struct WireBallot {
  std::uint8_t quorum_weight = 0;  // weight of the quorum behind the ballot (1 to 3 in practice)
  base::Instant signed_timestamp;  // held in UTC: offsets in the text do not survive reading
  std::string canonical_bytes_hash;  // hexadecimal text, compared as text: the last tie-break

  bool operator==(const WireBallot&) const = default;
};

// -1 when `a` wins, 1 when `b` wins, 0 when they tie on every tier. The first tier that differs
// decides: the heavier quorum, then the later signing instant, then the hash text that is
// smaller byte by byte (a prefix before its extensions; no hex decoding, no case folding).
inline int merge_order(const WireBallot& a, const WireBallot& b) noexcept {
  if (a.quorum_weight != b.quorum_weight) return a.quorum_weight > b.quorum_weight ? -1 : 1;
  if (a.signed_timestamp != b.signed_timestamp) {
    return a.signed_timestamp > b.signed_timestamp ? -1 : 1;
  }
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  const int by_hash = a.canonical_bytes_hash.compare(b.canonical_bytes_hash);
  return by_hash < 0 ? -1 : (by_hash > 0 ? 1 : 0);
}

}  // namespace fenra::records
