#pragma once

// The membership records that seat members in groups or take them out, and the signed wrappers
// they always travel and are stored in. A record never travels alone: its wrapper adds the
// signing authority's key id, its hybrid signature and, except for a listing, the co-signatures
// of further signers. Key ids, roles and listing words are carried as given; the replication
// policy and the directory judge them.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/roster.hpp"

namespace fenra::records {

// A member key joins a family's roster. Fields in their wire order.
struct FamilyMembershipWidening {
  std::string family_key_id;
  std::string member_key_id;
  base::Instant joined_at;
  base::Instant effective_at;
  std::optional<std::string> role;  // free text
  std::string persist_row_hash;

  bool operator==(const FamilyMembershipWidening&) const = default;
};

// A member key joins a community's roster.
struct CommunityMembershipWidening {
  std::string community_key_id;
  std::string member_key_id;
  base::Instant joined_at;
  base::Instant effective_at;
  std::optional<std::string> role;
  std::string persist_row_hash;

  bool operator==(const CommunityMembershipWidening&) const = default;
};

// How a member lists itself in a community: a self-assertion, so its wrapper's authority must be
// the member, and only "public" (or none) is admitted. Neither rule is the record's.
struct CommunityMembershipListing {
  std::string community_key_id;
  std::string member_key_id;
  base::Instant effective_at;
  std::optional<std::string> listed;
  std::string persist_row_hash;

  bool operator==(const CommunityMembershipListing&) const = default;
};

// A member identity taken off a family's roster.
struct FamilyMembershipRevocation {
  std::string family_key_id;
  std::string removed_identity_key_id;
  base::Instant removed_at;
  base::Instant effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string persist_row_hash;

  bool operator==(const FamilyMembershipRevocation&) const = default;
};

struct CommunityMembershipRevocation {
  std::string community_key_id;
  std::string removed_identity_key_id;
  base::Instant removed_at;
  base::Instant effective_at;
  std::optional<std::string> reason;
  std::vector<std::string> witness_set;
  std::string persist_row_hash;

  bool operator==(const CommunityMembershipRevocation&) const = default;
};

// The wrappers. The signer and the classical signature may be empty as read and are always
// written; the post-quantum half is bound over the classical one.
struct SignedFamilyMembershipWidening {
  FamilyMembershipWidening family_membership_widening;
  std::string authority_key_id;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::vector<RosterCosignature> cosignatures;

  bool operator==(const SignedFamilyMembershipWidening&) const = default;
};

struct SignedCommunityMembershipWidening {
  CommunityMembershipWidening community_membership_widening;
  std::string authority_key_id;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::vector<RosterCosignature> cosignatures;

  bool operator==(const SignedCommunityMembershipWidening&) const = default;
};

// A listing is signed by the member alone: no co-signatures.
struct SignedCommunityMembershipListing {
  CommunityMembershipListing community_membership_listing;
  std::string authority_key_id;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;

  bool operator==(const SignedCommunityMembershipListing&) const = default;
};

struct SignedFamilyMembershipRevocation {
  FamilyMembershipRevocation family_membership_revocation;
  std::string authority_key_id;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::vector<RosterCosignature> cosignatures;

  bool operator==(const SignedFamilyMembershipRevocation&) const = default;
};

struct SignedCommunityMembershipRevocation {
  CommunityMembershipRevocation community_membership_revocation;
  std::string authority_key_id;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  std::vector<RosterCosignature> cosignatures;

  bool operator==(const SignedCommunityMembershipRevocation&) const = default;
};

}  // namespace fenra::records
