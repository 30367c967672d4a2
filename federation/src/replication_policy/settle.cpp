/*
 * Lets a replicated record that is already held byte for byte skip the full apply, and maps each
 * row type to its codec. settle_if_held hashes the offered bytes, looks up the held copy by kind
 * and hash, and compares the two. Only an exact match settles the record; a miss, a mismatch or a
 * failed lookup gives not_held, which means the full path is still due. The per-kind counters are
 * the only shared state, and they last as long as the process.
 */
#include "fenra/federation/replication_policy/settle.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/codecs/location_proof.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/codecs/organization.hpp"
#include "fenra/codecs/partner_record.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/consent_policy.hpp"

namespace fenra::federation::replication_policy {

namespace {

// One per kind, indexed by its number; only ever incremented.
std::array<std::atomic<std::uint64_t>, kEnvelopeKindCount> g_already_held{};

// The number indexes both the counters and the record kind names without a range check, so the
// enumerators must run from 0 in the same order as those names. A kind inserted in one place only
// would shift the labels and the counts.
std::size_t index_of(EnvelopeKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

// The kinds are the federation record kinds, in their order: one vocabulary, kept by records.
std::string_view as_str(EnvelopeKind kind) noexcept {
  return records::federation_record_kind_names()[index_of(kind)];
}

std::uint64_t already_held_total(EnvelopeKind kind) noexcept {
  // Relaxed order is enough because the total stands alone and no other data is published through
  // it. A reader may see a count that is slightly behind.
  return g_already_held[index_of(kind)].load(std::memory_order_relaxed);
}

// Builds the error and returns it without throwing, which leaves the throw to the caller. The text
// puts the kind before the cause, so failures of different kinds can be told apart.
records::FederationError settle_serialize_failure(EnvelopeKind kind, std::string_view cause) {
  std::string text = "settle_if_held serialize ";
  text += as_str(kind);
  text += ": ";
  text += cause;
  return records::FederationError::backend(std::move(text));
}

// The offered bytes must be in the same form as the stored ones. One extra space changes the hash
// and leads to not_held, which costs a full apply but settles nothing wrongly.
Settlement settle_if_held(const FederationDirectory& directory, EnvelopeKind kind,
                          std::string_view offered_bytes) {
  const std::string_view token = as_str(kind);
  const std::string content_hash = base::hex_encode(crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(offered_bytes.data()), offered_bytes.size()}));
  std::optional<std::vector<std::uint8_t>> held;
  try {
    // The kind goes into the lookup along with the hash. Only this call is inside the try, so a
    // failure while hashing is not swallowed.
    held = directory.lookup_signed_record_by_content_hash(token, content_hash);
  } catch (const std::exception& error) {
    // The index read only buys the shortcut; losing it never fails the write.
    base::log::debug(kReplicationPolicyLogTarget, "settle_if_held: lookup unavailable; full apply",
                     {{"kind", token}, {"error", error.what()}});
    return Settlement::not_held;
  }
  // The hash merely finds a candidate; the bytes decide. Because of the full comparison, a wrong
  // index entry cannot settle a different record. The size is tested first, as it is the cheaper
  // way to rule out a match.
  if (!held || held->size() != offered_bytes.size() ||
      std::string_view(reinterpret_cast<const char*>(held->data()), held->size()) !=
          offered_bytes) {
    return Settlement::not_held;
  }
  // Counted only after the bytes have matched, so failed lookups and mismatches do not enter the
  // total.
  g_already_held[index_of(kind)].fetch_add(1, std::memory_order_relaxed);
  base::log::debug(
      kReplicationPolicyLogTarget,
      "replicated re-offer of a held record settled before verification (#672)",
      {{"metric", kAlreadyHeldMetric}, {"kind", token}, {"content_hash", content_hash}});
  return Settlement::held;
}

// These overloads give generic code one name to call, and the row's static type picks the codec. A
// new row type needs its own overload here before such code can write it.
void write_wire_form(const records::SignedKeyRecord& row, std::string& out) {
  codecs::write_signed_key_record(row, out);
}
void write_wire_form(const records::SignedFamily& row, std::string& out) {
  codecs::write_signed_family(row, out);
}
void write_wire_form(const records::SignedCommunity& row, std::string& out) {
  codecs::write_signed_community(row, out);
}
void write_wire_form(const records::SignedRevocation& row, std::string& out) {
  codecs::write_signed_revocation(row, out);
}
void write_wire_form(const records::SignedIdentityOccurrence& row, std::string& out) {
  codecs::write_signed_identity_occurrence(row, out);
}
void write_wire_form(const records::SignedIdentityOccurrenceRevocation& row, std::string& out) {
  codecs::write_signed_identity_occurrence_revocation(row, out);
}
void write_wire_form(const records::SignedTransportDestination& row, std::string& out) {
  codecs::write_signed_transport_destination(row, out);
}
void write_wire_form(const records::SignedLocationProof& row, std::string& out) {
  codecs::write_signed_location_proof(row, out);
}
void write_wire_form(const records::SignedPartnerRecord& row, std::string& out) {
  codecs::write_signed_partner_record(row, out);
}
void write_wire_form(const records::Organization& row, std::string& out) {
  codecs::write_organization(row, out);
}
void write_wire_form(const records::OrgMembership& row, std::string& out) {
  codecs::write_org_membership(row, out);
}
// Family and community rows are separate types even where they describe the same kind of change,
// which keeps each on its own codec.
void write_wire_form(const records::SignedFamilyMembershipWidening& row, std::string& out) {
  codecs::write_signed_family_membership_widening(row, out);
}
void write_wire_form(const records::SignedCommunityMembershipWidening& row, std::string& out) {
  codecs::write_signed_community_membership_widening(row, out);
}
void write_wire_form(const records::SignedCommunityMembershipListing& row, std::string& out) {
  codecs::write_signed_community_membership_listing(row, out);
}
void write_wire_form(const records::SignedFamilyMembershipRevocation& row, std::string& out) {
  codecs::write_signed_family_membership_revocation(row, out);
}
void write_wire_form(const records::SignedCommunityMembershipRevocation& row, std::string& out) {
  codecs::write_signed_community_membership_revocation(row, out);
}

}  // namespace fenra::federation::replication_policy
