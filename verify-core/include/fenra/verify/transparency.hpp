#pragma once

// The tree arithmetic of the append-only Merkle logs (RFC 6962): roots, audit paths, consistency
// proofs and their checks, the level cache of a growing log, and the check that a witness's view
// of an earlier tree head is consistent with the current one.
//
// Leaf inputs are supplied by each log's owner (how an entry becomes the bytes of its leaf is the
// owner's rule); a leaf hash is SHA-256(0x00 || input), a node SHA-256(0x01 || left || right).
//
// Threads: pure functions; no state, no I/O.

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::verify {

using Hash = std::array<std::uint8_t, 32>;

// The error of every Merkle-log operation. Storage, leaf-serialization, signing and witness
// failures carry one text; the range kinds carry their numbers (decimal in the display).
class TransparencyError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    StorageFailure,             // "transparency storage error: {text}"
    LeafSerializationFailed,    // "leaf serialization failed: {text}"
    IndexOutOfRange,            // "index {index} out of range (tree_size={tree_size})"
    InvalidConsistencyRange,    // "invalid consistency-proof range: from={from} to={to}
                                // (tree_size={n})"
    SthSigningFailed,           // "STH signing failed: {text}"
    WitnessConsistencyInvalid,  // "witness consistency proof invalid: {text}"
  };

  static TransparencyError storage(std::string text);
  static TransparencyError leaf_serialization(std::string text);
  static TransparencyError index_out_of_range(std::uint64_t index, std::uint64_t tree_size);
  static TransparencyError invalid_range(std::uint64_t from, std::uint64_t to,
                                         std::uint64_t tree_size);
  static TransparencyError sth_signing(std::string text);
  static TransparencyError witness_consistency(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The carried text of the kinds that have one; empty for the range kinds.
  const std::string& text() const noexcept { return text_; }

 private:
  TransparencyError(Kind kind, std::string display, std::string text);
  Kind kind_;
  std::string text_;
};

// An inclusion proof. A set side flag: the running hash is the left input and the sibling the
// right one; a clear flag: the sibling is the left input. Siblings run from the leaf upward.
struct MerkleProof {
  std::uint64_t entry_index = 0;
  Hash leaf_hash{};
  std::vector<std::pair<bool, Hash>> siblings;
  Hash root{};
  bool operator==(const MerkleProof&) const = default;
};

struct ConsistencyProof {
  std::uint64_t old_tree_size = 0;
  std::uint64_t new_tree_size = 0;
  std::vector<Hash> proof_hashes;  // in the order RFC 6962 section 2.1.2 produces them
  bool operator==(const ConsistencyProof&) const = default;
};

// A witness's view of an earlier tree head and the path from it to the current one.
struct WitnessConsistencyProof {
  std::uint64_t prior_tree_size = 0;
  Hash prior_root_hash{};
  std::vector<Hash> consistency_path;
  bool operator==(const WitnessConsistencyProof&) const = default;
};

// Level 0 holds the leaves in order; level i+1 the node hash of each neighbour pair (2j, 2j+1)
// of level i, an odd last element carried up unchanged; the top level holds one element.
using LevelCache = std::vector<std::vector<Hash>>;

// The RFC 6962 leaf hash SHA-256(0x00 || data).
Hash merkle_leaf_hash(std::span<const std::uint8_t> data);
Hash node_hash(const Hash& left, const Hash& right);
// MTH: 32 zero bytes for no leaves, the leaf itself for one.
Hash tree_hash(std::span<const Hash> leaves);
// MTH of the leaves [start, start + length), reading complete aligned subtrees from the cache.
Hash subtree_hash(const LevelCache& levels, std::uint64_t start, std::uint64_t length);
void append_leaf_to_levels(LevelCache& levels, const Hash& leaf);
// The audit path of leaf `index` among all `leaves` (empty for a single leaf).
std::vector<std::pair<bool, Hash>> audit_path(std::span<const Hash> leaves, std::size_t index);
// merkle_leaf_hash of each 32-byte input, in order.
std::vector<Hash> merkle_leaf_hashes(std::span<const Hash> inputs);
// The audit path of leaf `index` and the root of the tree over `leaf_hashes`, in one pass that
// hashes each interior node once: the same path as audit_path and the same root as tree_hash.
// The vector is the pass's working space (hence taken by value: move it in). Throws
// TransparencyError IndexOutOfRange when index >= the number of leaves (none included).
struct AuditPathAndRoot {
  std::vector<std::pair<bool, Hash>> path;
  Hash root{};
};
AuditPathAndRoot audit_path_and_root(std::vector<Hash> leaf_hashes, std::size_t index);
// The consistency proof from size m to the size of `leaves`; callers keep 1 <= m < n.
std::vector<Hash> consistency_subproof(std::span<const Hash> leaves, std::size_t m);
// The same over a level cache, from m to n (n at most the cached leaves).
std::vector<Hash> consistency_subproof_cached(const LevelCache& levels, std::uint64_t m,
                                              std::uint64_t n);

// True when `proof` leads from the old head to the new one; false when it does not match.
// Throws TransparencyError for an old size of 0 or above the new size, and for a proof of the
// wrong length (too short, or hashes left over).
bool verify_consistency(const Hash& old_root, std::uint64_t old_size, const Hash& new_root,
                        std::uint64_t new_size, const ConsistencyProof& proof);
// Returns when the witness's earlier head is consistent with the current one; otherwise throws
// TransparencyError (WitnessConsistencyInvalid, or verify_consistency's error as it is).
void verify_witness_consistency(const WitnessConsistencyProof& proof,
                                std::uint64_t current_tree_size, const Hash& current_root);
// True when the path leads from leaf_hash to root; entry_index takes no part.
bool verify_inclusion(const MerkleProof& proof);

// The JSON form of a proof: {"entry_index", "leaf_hash", "siblings", "root"}, each hash an
// array of 32 integers 0..255, each sibling a pair [flag, hash]; compact, in that order.
std::string write_merkle_proof(const MerkleProof& proof);
// Reads the object form or the array of the four values in that order. Throws the codec's
// ValueReadError for a missing member, a wrong JSON type, a hash of another length or a byte
// outside 0..255; the whole record is refused.
MerkleProof read_merkle_proof(const base::json::Value& value);

// A Merkle log held in memory only, with no backing file: its entries (32-byte values, taken
// as given) and the level cache over their leaf hashes SHA-256(0x00 || value).
//
// Threads: every operation may be called from any thread. `entries_mutex_` guards `entries_`,
// `levels_mutex_` guards `levels_`; an append takes them one after the other, never both at
// once, so a reader between the two sees the entry before its leaf.
class TransparencyLog {
 public:
  // Records `value`, pushes its leaf hash onto level 0 and recomputes the right end of every
  // level above it.
  void append_leaf(const Hash& value);
  // MTH of every leaf: 32 zero bytes when empty, the leaf hash itself for one leaf.
  Hash root() const;
  std::uint64_t size() const;
  std::vector<Hash> entries() const;

 private:
  mutable std::shared_mutex entries_mutex_;
  std::vector<Hash> entries_;
  mutable std::shared_mutex levels_mutex_;
  LevelCache levels_;
};

}  // namespace fenra::verify
