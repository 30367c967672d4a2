#pragma once

// A tenant's Merkle log beside its audit chain (RFC 6962 shape): one leaf per mirrored chain
// entry and one signed tree head per append. TransparencyStore keeps what it is given and never
// signs or re-checks a head; the three tree views (root, inclusion and consistency proofs) are
// computed here once over the backend's leaf hashes, for every backend alike.
//
// Threads: a TransparencyStore is made per request and may be used from any thread that may
// block; it holds no state beyond its handles (the tables are the state).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/engine/audit/tree_head_records.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"

namespace fenra::engine::audit {

using store::TransparencyError;
// The RFC 6962 tree arithmetic and the proof records (verify/transparency.hpp).
using verify::audit_path;
using verify::consistency_subproof;
using verify::ConsistencyProof;
using verify::Hash;
using verify::MerkleProof;
// The audit log's leaf rule: data is the entry's hash bytes.
using verify::merkle_leaf_hash;
using verify::node_hash;
using verify::tree_hash;

// The bytes a tree-head signature covers: u32le length of log_id (saturated), log_id, u64le
// tree size, the root, i64le whole Unix seconds, u32le nanoseconds.
std::vector<std::uint8_t> sth_signing_bytes(std::string_view log_id, std::uint64_t tree_size,
                                            const Hash& root_hash, base::Instant time);

struct SignedTreeHead {
  std::string log_id;
  std::uint64_t tree_size = 0;
  Hash root_hash{};
  base::Instant timestamp;
  records::HybridSignature signature;
  std::vector<WitnessSignature> witness_signatures;
  bool operator==(const SignedTreeHead&) const = default;
};

// One mirrored chain entry; chain_event_id is its sequence number.
struct AuditLeaf {
  store::AuditEntry entry;
  std::int64_t chain_event_id = 0;
  bool operator==(const AuditLeaf&) const = default;
};

// The entry's hash bytes: the RFC 6962 leaf input, whose SHA-256 is the entry's entry_hash.
std::string leaf_canonical_bytes(const AuditLeaf& leaf);
// {"entry": <entry JSON>, "chain_event_id": n}, compact.
std::string encode_audit_leaf(const AuditLeaf& leaf);
// Both members required, none repeated. Throws base::json::ParseError.
AuditLeaf decode_audit_leaf(std::string_view json);

// "tenant:" followed by the tenant id.
std::string merkle_log_id(std::string_view tenant_id);

class TransparencyStore {
 public:
  TransparencyStore(std::shared_ptr<store::AuditRows> rows, std::string tenant_id)
      : rows_(std::move(rows)), tenant_id_(std::move(tenant_id)) {}

  // The new leaf's index (the number of leaves before it).
  std::uint64_t append_leaf(const AuditLeaf& leaf) const;
  std::optional<AuditLeaf> get(std::uint64_t index) const;
  std::optional<Hash> leaf_hash(std::uint64_t index) const;
  std::uint64_t tree_size() const;
  // The head with the largest tree size (not the latest signed_at).
  std::optional<SignedTreeHead> latest_sth() const;
  // Refuses witness co-signatures: nothing here can verify them, and a stored unverified
  // co-signature would read as evidence. A head for a size already held is dropped silently.
  void put_sth(const SignedTreeHead& head) const;
  std::vector<Hash> all_leaf_hashes() const;

  Hash root_hash() const;
  MerkleProof inclusion_proof(std::uint64_t index) const;
  ConsistencyProof consistency_proof(std::uint64_t from, std::uint64_t to) const;

  const std::string& tenant_id() const noexcept { return tenant_id_; }

 private:
  std::shared_ptr<store::AuditRows> rows_;
  std::string tenant_id_;
};

}  // namespace fenra::engine::audit
