#pragma once

// Wholeness witnesses: a peer's signed claim of the Merkle root over its content in some
// namespaces at an epoch; the row the corpus stores for one; and the classification of a set
// of them, which finds equivocation (two roots for one peer, epoch and namespace set).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fenra::records {

using MerkleRoot = std::array<std::uint8_t, 32>;

struct WholenessWitness {
  std::string peer_id;
  std::vector<std::string> claim_namespaces;  // as signed: any order, duplicates possible
  std::uint64_t epoch_id = 0;
  MerkleRoot merkle_root{};
  std::uint64_t observed_at_unix_ms = 0;
  std::uint32_t leaf_count = 0;
  std::uint16_t witness_version = 0;

  bool operator==(const WholenessWitness&) const = default;
};

// One stored corpus row as the reads return it (its admission instant is not part of it).
struct StoredWitness {
  std::string peer_id;
  std::uint64_t epoch_id = 0;
  std::uint64_t observed_at_unix_ms = 0;
  std::vector<std::string> claim_namespaces;
  std::string merkle_root;  // hexadecimal, as stored
  std::uint32_t leaf_count = 0;
  std::uint16_t witness_version = 0;
  std::string signature;
  std::string signature_ml_dsa_65;
  std::string pqc_key_id;

  bool operator==(const StoredWitness&) const = default;
};

// One proof of equivocation.
struct WitnessEquivocation {
  std::string peer_id;
  std::vector<std::string> claim_namespaces;  // canonical: sorted, without duplicates
  std::uint64_t epoch_id = 0;
  MerkleRoot root_a{};  // the smaller of the two roots in byte order
  MerkleRoot root_b{};  // the larger

  bool operator==(const WitnessEquivocation&) const = default;
};

struct WitnessVerdict {
  enum class Kind : std::uint8_t {
    Consistent,    // no equivocation, at most one distinct root among all compared
    Equivocation,  // `equivocations` is not empty
    Divergent,     // no equivocation, but more than one distinct root
  };
  Kind kind = Kind::Consistent;
  std::vector<WitnessEquivocation> equivocations;  // Equivocation only

  bool operator==(const WitnessVerdict&) const = default;
};

}  // namespace fenra::records
