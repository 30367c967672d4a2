#pragma once

// The holders of a blob and the byte length each signed for, as every store answers
// list_holders_sized: the puller's budget read. A store selects the blob's live holds_bytes
// claims (claim type holds_bytes_tag of the digest, not followed by a withdraws or recants of
// their own attester naming them) and hands them here, where the same rule folds them for every
// backend:
//   - a claim counts only when its envelope binds the blob's full digest
//     (rules::envelope_binds_content; the eight-digit type prefix alone is shared by other blobs);
//   - its "size" must be a JSON number written as plain decimal digits (no sign, fraction or
//     exponent: the signed text, not a value read from it) that fits 64 bits unsigned and is not
//     zero;
//   - a holder with several such claims counts once, with the claim whose attestation id sorts
//     first;
//   - the answer is sorted by holder key id in byte order.
// A claim that fails a test is left out; the fold never fails.
//
// Threads: no state.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::store {

struct HolderClaim {
  std::string attesting_key_id;
  std::string attestation_id;
  base::json::Value envelope;
};

std::vector<std::pair<std::string, std::uint64_t>> fold_sized_holders(
    std::vector<HolderClaim> claims, std::string_view digest_hex);

}  // namespace fenra::store
