#pragma once

// A community: a named group of federation identities with its own key, roster, consensus
// protocol and policy, and the signed form in which one version of it is stored, served and
// replicated. Signatures stay base64 text here; admission decodes and verifies them.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/supersede_proof.hpp"

namespace fenra::records {

// The same three members as FamilyMember; a type of its own so the two rosters do not mix.
struct CommunityMember {
  std::string key_id;
  base::Instant joined_at;
  std::optional<std::string> role;  // the exact word "founder" marks a founder

  bool operator==(const CommunityMember&) const = default;
};

// Fields in their wire order. Unlike a family, a community has no entrenchment flag and no
// dissolution time: what it needs of that kind lives in its policy.
struct Community {
  std::string community_key_id;  // the community's own key record; its identity
  std::string community_name;
  std::vector<CommunityMember> members;
  base::Instant founded_at;
  std::string consensus_protocol;
  // Any JSON value, objects ordered by key. When an object, the canonical-community rules read
  // its cohort_subkind, cohort_subkind_payload and consensus_protocol_entrenched members.
  std::optional<base::json::Value> policy_blob;
  std::string prev_head_digest;  // empty: succeeds no lineage head
  std::string charter_digest;    // empty: names no charter
  std::string persist_row_hash;  // empty on a new submission; the backend computes it

  bool operator==(const Community&) const = default;
};

struct SignedCommunity {
  Community community;
  std::string authority_key_id;           // may be empty as read; always written
  std::string scrub_signature_classical;  // Ed25519 half of the authority's hybrid signature
  // ML-DSA-65 half, bound over the classical one; none until it is present.
  std::optional<std::string> scrub_signature_pqc;
  std::optional<GroupSupersedeProof> supersede_proof;
  std::vector<RosterCosignature> cosignatures;
  // Earlier signed versions of the chain, each complete and possibly with a lineage of its own.
  // Kept in the order given; the chain rules build and verify it, and storage caps its length.
  std::vector<SignedCommunity> lineage;

  bool operator==(const SignedCommunity&) const = default;
};

}  // namespace fenra::records
