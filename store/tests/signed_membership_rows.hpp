#pragma once

// Signed membership rows of the five replicated kinds, signed by real hybrid keys, as a node
// that holds the family "fam" (founder alice, member bob) and the community "com" (the same two)
// writes them: carol widened into both, bob removed from both, and carol's own listing in "com".
// Each body is signed over its value without `persist_row_hash`; the row hash is left empty for
// the store to compute. The times lie in the past, so no future-dating rule refuses them.

#include <string>
#include <utility>
#include <vector>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/membership.hpp"

namespace fenra::store::test {

using federation::genesis::test::HybridMember;

struct MembershipSigners {
  HybridMember alice{"alice", 2};
  HybridMember bob{"bob", 3};
  HybridMember carol{"carol", 4};

  // Their self-signed key records, whose registrations verify.
  std::vector<records::KeyRecord> key_records() const {
    std::vector<records::KeyRecord> out;
    for (const HybridMember* member : {&alice, &bob, &carol}) {
      out.push_back(federation::genesis::test::signed_key_record(*member, *member, "agent", {}));
    }
    return out;
  }
};

inline const base::Instant& membership_joined_at() {
  static const base::Instant at = base::parse_rfc3339("2026-02-01T00:00:00.25Z");
  return at;
}
inline const base::Instant& membership_removed_at() {
  static const base::Instant at = base::parse_rfc3339("2026-03-01T00:00:00Z");
  return at;
}

// The groups the rows name, as both nodes hold them.
inline records::Family membership_family() {
  records::Family family;
  family.family_key_id = "fam";
  family.family_name = "the fam";
  family.members = {{"alice", membership_joined_at(), "founder"},
                    {"bob", membership_joined_at(), {}}};
  family.founded_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
  family.consensus_protocol = "founder_only";
  return family;
}
inline records::Community membership_community() {
  records::Community community;
  community.community_key_id = "com";
  community.community_name = "the com";
  community.members = {{"alice", membership_joined_at(), "founder"},
                       {"bob", membership_joined_at(), std::nullopt}};
  community.founded_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
  community.consensus_protocol = "founder_only";
  return community;
}

// `signed_row` with its signature by `by` over `value` less its row hash.
template <typename Signed>
Signed signed_over(Signed signed_row, base::json::Value value, const HybridMember& by) {
  value.as_object().erase("persist_row_hash");
  const records::ThresholdSignature signature = by.cosign(value);
  signed_row.authority_key_id = by.key_id();
  signed_row.scrub_signature_classical = signature.ed25519_signature_base64;
  signed_row.scrub_signature_pqc = signature.mldsa65_signature_base64;
  return signed_row;
}

struct SignedMembershipRows {
  records::SignedFamilyMembershipWidening family_widening;
  records::SignedFamilyMembershipRevocation family_revocation;
  records::SignedCommunityMembershipWidening community_widening;
  records::SignedCommunityMembershipRevocation community_revocation;
  records::SignedCommunityMembershipListing community_listing;
};

inline SignedMembershipRows signed_membership_rows(const MembershipSigners& signers) {
  const base::Instant joined = membership_joined_at();
  const base::Instant removed = membership_removed_at();
  SignedMembershipRows rows;
  rows.family_widening.family_membership_widening = {"fam", "carol", joined, joined, {}, ""};
  rows.family_widening = signed_over(
      rows.family_widening,
      codecs::family_membership_widening_value(rows.family_widening.family_membership_widening),
      signers.alice);
  rows.family_revocation.family_membership_revocation = {"fam",  "bob", removed, removed,
                                                         "left", {},    ""};
  rows.family_revocation = signed_over(rows.family_revocation,
                                       codecs::family_membership_revocation_value(
                                           rows.family_revocation.family_membership_revocation),
                                       signers.alice);
  rows.community_widening.community_membership_widening = {"com", "carol", joined, joined, {}, ""};
  rows.community_widening = signed_over(rows.community_widening,
                                        codecs::community_membership_widening_value(
                                            rows.community_widening.community_membership_widening),
                                        signers.alice);
  rows.community_revocation.community_membership_revocation = {"com",  "bob", removed, removed,
                                                               "left", {},    ""};
  rows.community_revocation =
      signed_over(rows.community_revocation,
                  codecs::community_membership_revocation_value(
                      rows.community_revocation.community_membership_revocation),
                  signers.alice);
  rows.community_listing.community_membership_listing = {"com", "carol", joined, "public", ""};
  rows.community_listing = signed_over(rows.community_listing,
                                       codecs::community_membership_listing_value(
                                           rows.community_listing.community_membership_listing),
                                       signers.carol);
  return rows;
}

}  // namespace fenra::store::test
