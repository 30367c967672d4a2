/*
 * Decides whether a signed community membership listing may be stored, and builds the row and its
 * record key. The signature is checked first, over the body without its persist_row_hash; then
 * come the signer's identity, the listed value, the effective time and the existence of the
 * community. The first failed check throws, so a returned row has passed them all. That row is a
 * copy of the offer in which only the hash is replaced by one computed here.
 */
#include "fenra/store/common/membership_listing.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/codecs/membership.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/local_attestation_gate.hpp"
#include "fenra/federation/rules/membership_writes.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/row_hash.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/common/wire_index.hpp"

namespace fenra::store {

namespace {

using records::FederationError;

constexpr std::string_view kNotSelfAsserted = "envelope_listed_not_self_asserted";
constexpr std::string_view kBadValue = "envelope_listed_bad_value";
constexpr std::string_view kScopeInvalid = "envelope_listed_scope_invalid";

[[noreturn]] void refuse(const records::SignedCommunityMembershipListing& offered,
                         std::string_view code) {
  throw FederationError(records::federation_error::MembershipListingRefused{
      offered.community_membership_listing.community_key_id, offered.authority_key_id,
      std::string(code)});
}

// The federation tier's one signature gate for a signed body: a bound hybrid of the signer over
// the body's RFC 8785 bytes, against the keys the directory holds for it. It is reached through
// the local write's signature door, which runs exactly that gate for a signed input that names
// no attestation id and passes its refusal (FederationTierUnverified) on unchanged.
void verify_signature(const federation::FederationDirectory& directory,
                      const records::SignedCommunityMembershipListing& offered,
                      const base::json::Value& signing) {
  records::LocalAttestationInput input;
  input.attesting_key_id = offered.authority_key_id;
  input.scrub_signature_classical = offered.scrub_signature_classical;
  input.scrub_signature_pqc = offered.scrub_signature_pqc;
  federation::rules::check_local_signatures(directory, input, signing,
                                            /*subject_side_revocation=*/false);
}

// "2026-05-01 00:00:00.25 UTC": the date, a blank, the time of day with any fraction.
std::string readable_utc(const base::Instant& instant) {
  std::string text = base::format_rfc3339(instant);
  text.pop_back();  // the writer always ends in 'Z'
  if (const std::size_t t = text.find('T'); t != std::string::npos) text[t] = ' ';
  return text + " UTC";
}

}  // namespace

records::SignedCommunityMembershipListing admit_community_membership_listing(
    const federation::FederationDirectory& directory,
    const records::SignedCommunityMembershipListing& offered, const base::Instant& now) {
  const records::CommunityMembershipListing& body = offered.community_membership_listing;
  base::json::Value value = codecs::community_membership_listing_value(body);
  base::json::Value signing = value;
  // The signature is checked over the body without this member; leaving it in would change the
  // bytes and make the check fail. The untouched value is kept for the row hash below.
  signing.as_object().erase("persist_row_hash");
  verify_signature(directory, offered, signing);

  // Only the member can list itself, so a valid signature by another key, even the community's
  // own, is refused.
  if (offered.authority_key_id != body.member_key_id) refuse(offered, kNotSelfAsserted);
  // An absent value passes, as does "public"; any other text is refused.
  if (body.listed && *body.listed != "public") refuse(offered, kBadValue);

  // The 128-bit type keeps the difference of two distant instants from overflowing. A past
  // effective_at gives a negative value and passes, and one exactly at the tolerance passes too.
  const __int128 ahead = body.effective_at.unix_nanos() - now.unix_nanos();
  constexpr std::int64_t kTolerance = federation::rules::kMembershipFutureToleranceSeconds;
  if (ahead > static_cast<__int128>(kTolerance) * 1'000'000'000) {
    throw FederationError::invalid_argument("community membership listing effective_at " +
                                            readable_utc(body.effective_at) +
                                            " is future-dated (> now + " +
                                            std::to_string(kTolerance) + "s)");
  }

  if (!directory.lookup_community(body.community_key_id)) {
    // A key that names a family gets its own refusal code, since the listing applies to
    // communities; a key known as neither is reported as an invalid argument.
    if (directory.lookup_family(body.community_key_id)) refuse(offered, kScopeInvalid);
    throw FederationError::invalid_argument(body.community_key_id +
                                            " does not exist in federation_communities");
  }

  records::SignedCommunityMembershipListing row = offered;
  // The offer has passed its checks by now, so a failure to hash it is reported as a backend error
  // and not as a refusal. This is the last use of value, which is why it can be moved.
  try {
    row.community_membership_listing.persist_row_hash =
        records::compute_persist_row_hash(std::move(value));
  } catch (const std::exception& error) {
    throw FederationError::backend(std::string("serialize for hash: ") + error.what());
  }
  return row;
}

// The effective time is part of the key, so listings of one member in one community with different
// stored times are kept apart.
std::string membership_listing_record_key(const records::CommunityMembershipListing& listing) {
  return wire_record_key({{"community_key_id", listing.community_key_id},
                          {"member_key_id", listing.member_key_id},
                          {"effective_at", stored_instant_text(listing.effective_at)}});
}

}  // namespace fenra::store
