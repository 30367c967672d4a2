#pragma once

// Requests of the directory capsule: one value names one directory operation and carries its
// arguments. Consumers that hold the capsule (the edge, the node server, the lens core) write a
// request as JSON; the engine reads it back and runs the operation on its own directory, so the
// alternative and field names below are wire words shared by both sides.
//
// Plain values; codecs/directory_op.hpp gives the JSON form. Text arguments are carried as given
// (the empty text included): the directory operation judges them, not the request.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::records {

// A resume position of a signed-record feed: (instant, id) of the last record of the previous
// page, as that page delivered them; they travel together. Which instant and which id a feed
// pairs is the feed operation's business; to the request both are opaque.
using FeedPosition = std::pair<base::Instant, std::string>;

// The body shared by every feed request: the page after `since` (none: from the first record),
// at most `limit` records. The limit reaches the directory unchanged, 0 included.
struct FeedRequest {
  std::optional<FeedPosition> since;
  std::uint32_t limit = 0;

  bool operator==(const FeedRequest&) const = default;
};

namespace directory_op {

// ---- lookups by one key ----

struct LookupPublicKey {
  std::string key_id;
  bool operator==(const LookupPublicKey&) const = default;
};
struct ListTransportDestinationsFor {
  std::string occurrence_key_id;
  bool operator==(const ListTransportDestinationsFor&) const = default;
};
// The identity-type listing, always for "accord_holder".
struct ListAccordHolders {
  bool operator==(const ListAccordHolders&) const = default;
};
struct LookupIdentityForOccurrence {
  std::string occurrence_key_id;
  bool operator==(const LookupIdentityForOccurrence&) const = default;
};
struct ListAllTransportDestinations {
  bool operator==(const ListAllTransportDestinations&) const = default;
};
struct ListTransportDestinationsByDestination {
  std::string destination;  // as its transport writes it, e.g. a destination hash in hex
  bool operator==(const ListTransportDestinationsByDestination&) const = default;
};
struct ListSignedIdentityOccurrencesFor {
  std::string identity_key_id;
  bool operator==(const ListSignedIdentityOccurrencesFor&) const = default;
};
struct ListSignedTransportDestinationsFor {
  std::string occurrence_key_id;
  bool operator==(const ListSignedTransportDestinationsFor&) const = default;
};
struct ResolveEncryptionKeys {
  std::string occurrence_key_id;
  bool operator==(const ResolveEncryptionKeys&) const = default;
};
struct ListIdentityOccurrenceRevocationsFor {
  std::string identity_key_id;
  bool operator==(const ListIdentityOccurrenceRevocationsFor&) const = default;
};
struct RevocationsFor {
  std::string revoked_key_id;
  bool operator==(const RevocationsFor&) const = default;
};
struct RevocationsForSubject {
  // Lower-case hex SHA-256 of the revoked key's raw 32-byte Ed25519 public key.
  std::string revoked_key_sha256_ed25519_raw;
  bool operator==(const RevocationsForSubject&) const = default;
};

// ---- record writes and replicated applies ----

struct PutRevocation {
  SignedRevocation revocation;
  bool operator==(const PutRevocation&) const = default;
};
// The attestation write with no origin stated.
struct PutAttestation {
  SignedAttestation attestation;
  bool operator==(const PutAttestation&) const = default;
};
// The attestation write, authored by this node.
struct PutAttestationAuthored {
  SignedAttestation attestation;
  bool operator==(const PutAttestationAuthored&) const = default;
};
// The attestation write, received from the peer the transport authenticated.
struct PutAttestationSynced {
  SignedAttestation attestation;
  std::string authenticated_peer_key_id;
  bool operator==(const PutAttestationSynced&) const = default;
};
// The typed apply of an attestation received by replication, decided before the write.
struct ApplyReplicatedAttestation {
  SignedAttestation attestation;
  bool operator==(const ApplyReplicatedAttestation&) const = default;
};
struct ApplyReplicatedAttestationSynced {
  SignedAttestation attestation;
  std::string authenticated_peer_key_id;
  bool operator==(const ApplyReplicatedAttestationSynced&) const = default;
};

// A community record through the local entry.
struct PutCommunity {
  SignedCommunity community;
  bool operator==(const PutCommunity&) const = default;
};
// A community record received from a peer (the replicated entry).
struct ApplyReplicatedCommunity {
  SignedCommunity community;
  bool operator==(const ApplyReplicatedCommunity&) const = default;
};

// ---- operations without arguments ----

struct ListAnnouncedPeers {
  bool operator==(const ListAnnouncedPeers&) const = default;
};
// The full rebuild of the signed wire index.
struct RebuildSignedWireIndex {
  bool operator==(const RebuildSignedWireIndex&) const = default;
};

// ---- signed-record feeds, each running the list-since operation of the same name ----

struct ListOrgMembershipsSince : FeedRequest {};
struct ListOrganizationsSince : FeedRequest {};
struct ListSignedFamiliesSince : FeedRequest {};
struct ListSignedCommunitiesSince : FeedRequest {};
struct ListSignedLocationProofsSince : FeedRequest {};
struct ListSignedFamilyMembershipRevocationsSince : FeedRequest {};
struct ListSignedCommunityMembershipRevocationsSince : FeedRequest {};
struct ListSignedCommunityMembershipWideningsSince : FeedRequest {};
struct ListSignedKeyRecordsSince : FeedRequest {};
struct ListSignedIdentityOccurrencesSince : FeedRequest {};
struct ListSignedTransportDestinationsSince : FeedRequest {};
struct ListAttestationsSince : FeedRequest {};
struct ListSignedIdentityOccurrenceRevocationsSince : FeedRequest {};
struct ListSignedRevocationsSince : FeedRequest {};
struct ListSignedAccordQuorumEvidenceSince : FeedRequest {};
struct ListSignedFamilyMembershipWideningsSince : FeedRequest {};
struct ListSignedCommunityMembershipListingsSince : FeedRequest {};

}  // namespace directory_op

// The alternatives in the request enumeration's declaration order.
using DirectoryOp = std::variant<
    directory_op::LookupPublicKey, directory_op::ListTransportDestinationsFor,
    directory_op::ListAccordHolders, directory_op::PutRevocation, directory_op::PutCommunity,
    directory_op::PutAttestation, directory_op::ListOrgMembershipsSince,
    directory_op::ListOrganizationsSince, directory_op::LookupIdentityForOccurrence,
    directory_op::ListAllTransportDestinations,
    directory_op::ListTransportDestinationsByDestination,
    directory_op::ListSignedIdentityOccurrencesFor,
    directory_op::ListSignedTransportDestinationsFor, directory_op::ResolveEncryptionKeys,
    directory_op::ListIdentityOccurrenceRevocationsFor, directory_op::ListAnnouncedPeers,
    directory_op::ListSignedFamiliesSince, directory_op::ListSignedCommunitiesSince,
    directory_op::ListSignedLocationProofsSince,
    directory_op::ListSignedFamilyMembershipRevocationsSince,
    directory_op::ListSignedCommunityMembershipRevocationsSince,
    directory_op::ListSignedCommunityMembershipWideningsSince,
    directory_op::ListSignedKeyRecordsSince, directory_op::ListSignedIdentityOccurrencesSince,
    directory_op::ListSignedTransportDestinationsSince, directory_op::ListAttestationsSince,
    directory_op::ListSignedIdentityOccurrenceRevocationsSince,
    directory_op::RebuildSignedWireIndex, directory_op::RevocationsFor,
    directory_op::ListSignedRevocationsSince, directory_op::ListSignedAccordQuorumEvidenceSince,
    directory_op::PutAttestationAuthored, directory_op::PutAttestationSynced,
    directory_op::ListSignedFamilyMembershipWideningsSince,
    directory_op::ListSignedCommunityMembershipListingsSince,
    directory_op::ApplyReplicatedAttestation, directory_op::ApplyReplicatedAttestationSynced,
    directory_op::ApplyReplicatedCommunity, directory_op::RevocationsForSubject>;

}  // namespace fenra::records
