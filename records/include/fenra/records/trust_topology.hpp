#pragma once

// The trust topology: the weighted, typed relations that "scores" attestations draw between
// keys around one granter or one grantee, with the keys at their ends resolved to identities.
// A computed view for dashboards and operators, neither signed nor stored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::records {

// What the topology query reads. At least one of the two keys must be set (an empty text counts
// as set); the query refuses a filter without either.
struct FederationDirectoryFilter {
  std::optional<std::string> granter_key;  // the key whose attestations are read
  std::optional<std::string> grantee_key;  // the key the attestations are about
  std::optional<std::string> purpose;      // compared with the envelope's text `dimension`
  bool include_revoked = false;            // keep withdrawn or recanted relations, as "adversarial"

  bool operator==(const FederationDirectoryFilter&) const = default;
};

struct TopologyNode {
  std::string key_id;
  std::string identity_type;                // empty when the directory holds no key record
  std::optional<std::string> identity_ref;  // none when the directory holds no key record

  bool operator==(const TopologyNode&) const = default;
};

enum class TopologyEdgeType : std::uint8_t { direct, delegated, adversarial };

// One relation: the sum of the "scores" attestations of one attester about one attested key
// under one dimension. It points from the attested key to the attester.
struct TopologyEdge {
  std::string from_key;  // the attested key
  std::string to_key;    // the attester
  std::string purpose;   // the dimension text, empty when the envelopes carry none
  std::string scope;     // the same text as purpose
  double weight = 0.0;   // may be non-finite: a sum of large weights overflows
  TopologyEdgeType edge_type = TopologyEdgeType::direct;
  base::Instant granted_at;                 // the earliest of the aggregated attestations
  std::optional<base::Instant> revoked_at;  // set on an "adversarial" edge only

  bool operator==(const TopologyEdge&) const = default;
};

struct TrustTopology {
  std::vector<TopologyNode> nodes;  // by key_id, bytewise
  std::vector<TopologyEdge> edges;  // by (from_key, to_key, purpose), bytewise

  bool operator==(const TrustTopology&) const = default;
};

}  // namespace fenra::records
