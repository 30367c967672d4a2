#pragma once

// What the directory knows about the signed records peers hold: content hashes they advertised
// per kind, the report of evicting stale ones, and a signed record in its replication form.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {

// The latest advertisement of one content hash for one kind of signed record; the store keeps
// only the latest per (kind, content hash).
struct KnownWireHash {
  std::string kind;
  std::string content_hash;
  base::Instant last_advertised_at;
  std::optional<std::string> advertised_by;  // the advertising peer, when known

  bool operator==(const KnownWireHash&) const = default;
};

// The report of one eviction of known wire hashes.
struct KnownHashEviction {
  std::uint64_t evicted = 0;        // removed: latest advertisement older than the cut-off
  std::uint64_t remaining = 0;      // left after the removal
  std::uint64_t over_bound_by = 0;  // remaining minus the bound when larger, else 0

  // The report of an eviction that removed `evicted` entries and left `remaining` against the
  // bound it was given.
  static KnownHashEviction after(std::uint64_t evicted, std::uint64_t remaining,
                                 std::uint64_t bound) {
    return {evicted, remaining, remaining > bound ? remaining - bound : 0};
  }

  bool operator==(const KnownHashEviction&) const = default;
};

// The kinds of signed record that replicate, in declaration order.
enum class ReplicatedRecordKind : std::uint8_t {
  key_record,
  identity_occurrence,
  transport_destination,
  attestation,
  identity_occurrence_revocation,
};

// One signed directory record as it replicates: its kind and its canonical JSON, held as a tree
// whose objects are ordered by key.
struct SignedReplicatedRecord {
  ReplicatedRecordKind kind = ReplicatedRecordKind::key_record;
  base::json::Value canonical_json;

  bool operator==(const SignedReplicatedRecord&) const = default;
};

}  // namespace fenra::records
