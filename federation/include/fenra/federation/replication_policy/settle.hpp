#pragma once

// Held-record settlement: the first step of every backend's write of a replicated signed row.
// Peers re-advertise what they hold on every sweep and several peers carry the same row, so most
// offers are rows the node already stores. settle_if_held writes the offered row in its wire
// form (the compact JSON the signed since-listings serve and the signed wire index hashes),
// asks the directory's content-hash read for the bytes held under (kind, SHA-256 of those
// bytes), and answers `held` only when the held bytes are exactly the offered ones. A held offer
// is done before any verification: no signature check, no directory rule, no write, no index
// refresh; the kind's already-held counter rises by one. Every other offer takes the kind's full
// apply, which verifies and writes by its own rules.
//
// Byte identity is the whole rule: a post-quantum signature attached since, a re-scrub or another
// precision of an instant makes other bytes and so a full apply. The offered `persist_row_hash`
// is part of the bytes and never consulted on its own, so a lying hash cannot make a row settle.
//
// Failures: an offered row that cannot be written is the backend error
// "settle_if_held serialize {kind}: {cause}" and no apply runs. A failing content-hash read is
// no refusal: it is logged at debug level and the offer takes the full apply.
//
// Threads: any. No lock of its own; the read takes the backend's read path and releases it
// before the answer is used, so the settle and the full apply are not one transaction (the full
// apply's own conflict rules meet a row written in between). Counters are relaxed atomics.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "fenra/records/federation_error.hpp"

namespace fenra::records {
struct SignedKeyRecord;
struct SignedFamily;
struct SignedCommunity;
struct SignedRevocation;
struct SignedIdentityOccurrence;
struct SignedIdentityOccurrenceRevocation;
struct SignedTransportDestination;
struct SignedLocationProof;
struct SignedPartnerRecord;
struct Organization;
struct OrgMembership;
struct SignedFamilyMembershipWidening;
struct SignedCommunityMembershipWidening;
struct SignedCommunityMembershipListing;
struct SignedFamilyMembershipRevocation;
struct SignedCommunityMembershipRevocation;
}  // namespace fenra::records

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::replication_policy {

// The record kinds of the replication policy, in their fixed order (the counters' index). Not
// the edge's replication vocabulary, whose tokens are lower snake case: the two never convert.
enum class EnvelopeKind : std::uint8_t {
  Key,
  Attestation,
  Revocation,
  IdentityOccurrence,
  Family,
  Community,
  IdentityOccurrenceRevocation,
  FamilyMembershipRevocation,
  CommunityMembershipRevocation,
  LocationProof,
  Organization,
  OrgMembership,
  PartnerRecord,
  TransportDestination,
  AccordQuorumEvidence,
  KeyGrant,
  CommunityMembershipWidening,
  FamilyMembershipWidening,
  CommunityMembershipListing,
};
inline constexpr std::size_t kEnvelopeKindCount = 19;

// The kind's wire token: the `kind` column of signed_wire_index and of the content-hash read,
// and the `kind` field of the settle's events. Its name, spelled as above.
std::string_view as_str(EnvelopeKind kind) noexcept;

// Target and metric name of the settle's events.
inline constexpr std::string_view kReplicationPolicyLogTarget =
    "fenra_persist::federation::replication_policy";
inline constexpr std::string_view kAlreadyHeldMetric = "persist_replication_already_held_total";

// The offers of `kind` this process settled as held since it started (never reset).
std::uint64_t already_held_total(EnvelopeKind kind) noexcept;

enum class Settlement : bool { not_held, held };

// The settle over bytes the caller already wrote in the kind's wire form.
Settlement settle_if_held(const FederationDirectory& directory, EnvelopeKind kind,
                          std::string_view offered_bytes);

// The wire form of each settled row type, appended to `out` (a key record as its
// SignedKeyRecord wrapper; organizations and org memberships carry their own signature).
void write_wire_form(const records::SignedKeyRecord& row, std::string& out);
void write_wire_form(const records::SignedFamily& row, std::string& out);
void write_wire_form(const records::SignedCommunity& row, std::string& out);
void write_wire_form(const records::SignedRevocation& row, std::string& out);
void write_wire_form(const records::SignedIdentityOccurrence& row, std::string& out);
void write_wire_form(const records::SignedIdentityOccurrenceRevocation& row, std::string& out);
void write_wire_form(const records::SignedTransportDestination& row, std::string& out);
void write_wire_form(const records::SignedLocationProof& row, std::string& out);
void write_wire_form(const records::SignedPartnerRecord& row, std::string& out);
void write_wire_form(const records::Organization& row, std::string& out);
void write_wire_form(const records::OrgMembership& row, std::string& out);
void write_wire_form(const records::SignedFamilyMembershipWidening& row, std::string& out);
void write_wire_form(const records::SignedCommunityMembershipWidening& row, std::string& out);
void write_wire_form(const records::SignedCommunityMembershipListing& row, std::string& out);
void write_wire_form(const records::SignedFamilyMembershipRevocation& row, std::string& out);
void write_wire_form(const records::SignedCommunityMembershipRevocation& row, std::string& out);

// The backend error "settle_if_held serialize {kind}: {cause}".
records::FederationError settle_serialize_failure(EnvelopeKind kind, std::string_view cause);

// The settle of a typed row: writes its wire form (throwing settle_serialize_failure when it
// cannot be written), then settles those bytes. A backend's replicated write of a row runs
//   if (settle_if_held(*this, EnvelopeKind::X, offered) == Settlement::held) return <unchanged>;
// before anything else.
template <typename Row>
requires(!std::is_convertible_v<const Row&, std::string_view>) Settlement
    settle_if_held(const FederationDirectory& directory, EnvelopeKind kind, const Row& offered) {
  std::string bytes;
  bytes.reserve(128);
  try {
    write_wire_form(offered, bytes);
  } catch (const std::exception& error) {
    throw settle_serialize_failure(kind, error.what());
  }
  return settle_if_held(directory, kind, bytes);
}

// settle_if_held answered held: the caller returns what it reports for a row it holds unchanged.
template <typename Row>
bool held_already(const FederationDirectory& directory, EnvelopeKind kind, const Row& offered) {
  return settle_if_held(directory, kind, offered) == Settlement::held;
}

}  // namespace fenra::federation::replication_policy
