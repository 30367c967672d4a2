#pragma once

// The rules of the wholeness witness corpus that every store applies: the admission gate run
// before anything is written (version, both hybrid halves, key and signature decoding, the
// namespace guard, the hybrid signature over the canonical preimage and, when leaves are
// disclosed, the recomputed root), the range of the values a store keeps, the corpus depth and
// the order of a peer's witnesses. Pure: no clock, no I/O, no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/federation_error.hpp"
#include "fenra/records/wholeness_witness.hpp"

namespace fenra::federation::rules {

// At most this many witnesses of one peer stay in the corpus after a write.
inline constexpr std::size_t kWitnessCorpusDepth = 8;
inline constexpr std::uint16_t kWitnessVersion = 1;

// The bytes both signatures cover: "WW-PREIMAGE-v1" and two zero bytes, then big-endian
// fields: peer_id (32-bit length, bytes), epoch_id (64), the 32 root bytes, leaf_count (32), the
// namespace count (32) and each namespace in ascending byte order, repetitions kept (32-bit
// length, bytes), observed_at_unix_ms (64), witness_version (16).
std::vector<std::uint8_t> witness_preimage(const records::WholenessWitness& witness);

// The root over disclosed leaves: SHA-256 of "WW-v1-empty" for none; otherwise the leaves sorted
// by bytes, each hashed with SHA-256, neighbours paired as SHA-256(left || right), the last node
// of an odd level paired with itself, until one node remains.
records::MerkleRoot wholeness_witness_root(const std::vector<std::vector<std::uint8_t>>& leaves);

// The admission gate. Returns the row to store (the root as lower-case hexadecimal, the
// signature texts exactly as received) or throws the FederationError WitnessAdmit carrying the
// first refusal, in the order: version, hybrid halves present, decoding (Ed25519 key, ML-DSA-65
// key, Ed25519 signature, ML-DSA-65 signature), namespaces, Ed25519, ML-DSA-65, root.
records::StoredWitness check_witness_for_admission(
    const records::WholenessWitness& witness, std::string_view sig_ed25519_b64,
    std::optional<std::string_view> sig_mldsa65_b64, std::string_view pqc_key_id,
    std::string_view ed25519_pubkey_b64, std::optional<std::string_view> mldsa65_pubkey_b64,
    const std::optional<std::vector<std::vector<std::uint8_t>>>& leaves);

// A row a store keeps: epoch_id and observed_at_unix_ms must fit a signed 64-bit column, else the
// backend error "witness epoch_id exceeds i64" (or "witness observed_at_unix_ms exceeds i64"),
// before anything is written.
void check_witness_storable(const records::StoredWitness& row);

// Stored values read back into a row; a value outside its unsigned range is the backend error
// "witness epoch_id out of u64 range", "witness leaf_count out of u32 range", "witness
// observed_at out of u64 range" or "witness_version out of u16 range", checked in that order.
std::uint64_t stored_witness_epoch(std::int64_t value);
std::uint32_t stored_witness_leaf_count(std::int64_t value);
std::uint64_t stored_witness_observed_at(std::int64_t value);
std::uint16_t stored_witness_version(std::int64_t value);

// Newest first: observed_at_unix_ms descending, ties by the higher epoch_id.
void order_witnesses(std::vector<records::StoredWitness>& rows);
// `rows` of one peer ordered newest first and cut to the corpus depth.
void retain_newest_witnesses(std::vector<records::StoredWitness>& rows);

// The classification of a set of witnesses: grouped by (peer, epoch, namespace set sorted by
// bytes without repetitions), groups in that key order; a group with n distinct roots gives n - 1
// equivocations, one per neighbouring pair of its roots in byte order. Any equivocation: the
// verdict Equivocation; else Divergent when all the witnesses hold more than one distinct root;
// else Consistent (an empty set too). Never fails.
records::WitnessVerdict compare_witnesses(const std::vector<records::WholenessWitness>& witnesses);

// A root as the host and the corpus write it: exactly 64 hexadecimal digits of either case, else
// the WitnessAdmit refusal MalformedRoot.
records::MerkleRoot parse_witness_root(std::string_view text);

// Stored rows converted back and compared. A root text that is not 64 hexadecimal digits (either
// case) is the WitnessAdmit refusal MalformedRoot at the first such row; nothing is compared.
records::WitnessVerdict compare_stored_witnesses(const std::vector<records::StoredWitness>& rows);

// The stored rows that hold one equivocation, copied whole in the rows' order: those of its
// epoch whose namespaces, sorted without repetitions, equal the equivocation's sorted as they
// are (a repetition there matches no row), and whose root text is the lower-case hex of root_a
// or root_b byte for byte (an upper-case root is no match). Never fails.
std::vector<records::StoredWitness> witnesses_of_equivocation(
    const std::vector<records::StoredWitness>& rows, const records::WitnessEquivocation& proof);

}  // namespace fenra::federation::rules
