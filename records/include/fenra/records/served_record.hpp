#pragma once

// A directory record as this node serves it from its own store: the record exactly as stored,
// signatures included, with `admitted_at`, this node's serve position for the row. The signed
// feeds page by (`admitted_at`, the record's identity), so a record admitted late (replicated
// long after it was signed) still reaches a consumer whose cursor passed its signed instant.
//
// `admitted_at` is stamped on admission by this node's allocator, which never moves backwards,
// and is never taken from the wire; for a key record it also moves forward whenever the node
// rewrites bytes of the record that a consumer receives. Rows stored before admission instants
// were kept are served with the record's own instant.
//
// One plain struct per kind; the record member is named per kind (codecs/served_record.hpp).

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/location_proof.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/organization.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/signed_family.hpp"

namespace fenra::records {

struct ServedKeyRecord {
  KeyRecord record;
  base::Instant admitted_at;
  bool operator==(const ServedKeyRecord&) const = default;
};

struct ServedRevocation {
  Revocation revocation;
  base::Instant admitted_at;
  bool operator==(const ServedRevocation&) const = default;
};

struct ServedAttestation {
  Attestation attestation;
  base::Instant admitted_at;
  bool operator==(const ServedAttestation&) const = default;
};

struct ServedCommunity {
  SignedCommunity community;
  base::Instant admitted_at;
  bool operator==(const ServedCommunity&) const = default;
};

struct ServedFamily {
  SignedFamily family;
  base::Instant admitted_at;
  bool operator==(const ServedFamily&) const = default;
};

struct ServedLocationProof {
  SignedLocationProof proof;
  base::Instant admitted_at;
  bool operator==(const ServedLocationProof&) const = default;
};

struct ServedIdentityOccurrence {
  SignedIdentityOccurrence occurrence;
  base::Instant admitted_at;
  bool operator==(const ServedIdentityOccurrence&) const = default;
};

struct ServedTransportDestination {
  SignedTransportDestination destination;
  base::Instant admitted_at;
  bool operator==(const ServedTransportDestination&) const = default;
};

struct ServedIdentityOccurrenceRevocation {
  SignedIdentityOccurrenceRevocation revocation;
  base::Instant admitted_at;
  bool operator==(const ServedIdentityOccurrenceRevocation&) const = default;
};

struct ServedFamilyMembershipWidening {
  SignedFamilyMembershipWidening widening;
  base::Instant admitted_at;
  bool operator==(const ServedFamilyMembershipWidening&) const = default;
};

struct ServedFamilyMembershipRevocation {
  SignedFamilyMembershipRevocation revocation;
  base::Instant admitted_at;
  bool operator==(const ServedFamilyMembershipRevocation&) const = default;
};

struct ServedCommunityMembershipWidening {
  SignedCommunityMembershipWidening widening;
  base::Instant admitted_at;
  bool operator==(const ServedCommunityMembershipWidening&) const = default;
};

struct ServedCommunityMembershipListing {
  SignedCommunityMembershipListing listing;
  base::Instant admitted_at;
  bool operator==(const ServedCommunityMembershipListing&) const = default;
};

struct ServedCommunityMembershipRevocation {
  SignedCommunityMembershipRevocation revocation;
  base::Instant admitted_at;
  bool operator==(const ServedCommunityMembershipRevocation&) const = default;
};

struct ServedOrganization {
  Organization organization;
  base::Instant admitted_at;
  bool operator==(const ServedOrganization&) const = default;
};

struct ServedOrgMembership {
  OrgMembership org_membership;
  base::Instant admitted_at;
  bool operator==(const ServedOrgMembership&) const = default;
};

}  // namespace fenra::records
