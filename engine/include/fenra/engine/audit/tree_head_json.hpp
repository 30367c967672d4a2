#pragma once

// The JSON forms of a tenant log's transparency evidence as clients and outside verifiers read
// them: the signed tree head, an inclusion proof bundle and a consistency proof. Every hash is an
// array of 32 integers 0..255 and every other byte string an array of its integers (no hex or
// base64), timestamps are RFC 3339 in UTC with the fewest fraction digits (0, 3, 6 or 9).
//
// Threads: pure functions.

#include <span>
#include <string>
#include <string_view>

#include "fenra/engine/audit/merkle_log.hpp"

namespace fenra::engine::audit {

// Compact, members in declared order: log_id, tree_size, root_hash, timestamp, signature (the
// hybrid signature: crypto_kind, classical, pqc, mode), witness_signatures ([] without any).
void write_signed_tree_head(const SignedTreeHead& head, std::string& out);
std::string write_signed_tree_head(const SignedTreeHead& head);

// The reader of that form: every member required, none repeated, unknown ones skipped, the
// timestamp read as strict RFC 3339. Throws base::json::ParseError naming the failing member.
SignedTreeHead read_signed_tree_head(std::string_view json);
// The same for a producer's head of a stream log, whose witness_signatures may be left out (no
// witnesses).
SignedTreeHead read_stream_tree_head(std::string_view json);

// {"old_tree_size","new_tree_size","proof_hashes"}, compact, in that order.
std::string write_consistency_proof(const ConsistencyProof& proof);

// The inclusion bundle {sth, merkle_proof, leaf_canonical_bytes (padded base64)}, written as a
// generic value: the members of every object, nested ones included, in ascending byte order of
// their names. merkle_proof holds entry_index, leaf_hash, siblings ([right_flag, hash] pairs,
// leaf level first) and root.
std::string write_inclusion_bundle(const SignedTreeHead& head, const MerkleProof& proof,
                                   std::span<const std::uint8_t> leaf_canonical_bytes);

}  // namespace fenra::engine::audit
