/*
 * Builds household records and membership rows and signs them for the owner. Each signing function
 * encodes its record to a preimage, passes that to the one hybrid signing helper, and packs the
 * two signature halves with the signer's key id. The helper throws, but the functions around it
 * catch standard exceptions and return the error text in a variant, so callers must test which
 * alternative they hold. Only the removal path also writes to the directory; the other results are
 * handed back to be stored by the caller.
 */
#include "routes/families/sign.hpp"

#include <span>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/signing_value.hpp"

namespace fenra::server::routes::families {

namespace {

constexpr std::string_view kJcsViolated = "canonicalization byte-equivalence violated: ";

}  // namespace

base::Instant now_to_millis() {
  base::Instant now = base::Instant::now();
  // Drops the part below a millisecond: 123456789 nanoseconds become 123000000. The stamp is
  // always rounded down, never up.
  now.nanos -= now.nanos % 1'000'000;
  return now;
}

// The bytes are signed exactly as given, so callers must pass the finished preimage and not the
// record's ordinary JSON.
HybridB64 owner_sign_hybrid(const AuthorSigner& signer, std::string_view bytes) {
  const records::HybridSignature signature =
      signer.signer->sign_hybrid(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return HybridB64{base::base64_encode(signature.classical.signature),
                   base::base64_encode(signature.pqc.signature)};
}

std::variant<records::SignedFamily, std::string> sign_family_record(const records::Family& family,
                                                                    const AuthorSigner& signer) {
  std::string preimage;
  try {
    preimage = records::signing_preimage(codecs::family_value(family));
  } catch (const std::exception& e) {
    return "canonicalize the family record: " + std::string(kJcsViolated) + e.what();
  }
  // Encoding and signing have separate try blocks so that the returned text tells which of the two
  // failed.
  HybridB64 signature;
  try {
    signature = owner_sign_hybrid(signer, preimage);
  } catch (const std::exception& e) {
    return std::string("owner fed-ID hybrid sign: ") + e.what();
  }
  records::SignedFamily signed_family;
  // The very record that was encoded is copied in, which keeps the stored fields and the signature
  // in agreement.
  signed_family.family = family;
  signed_family.authority_key_id = signer.key_id;
  signed_family.scrub_signature_classical = std::move(signature.classical);
  signed_family.scrub_signature_pqc = std::move(signature.pqc);
  return signed_family;
}

// Both times come from the member's own `joined_at` and not from the clock, so the same member
// always yields the same row. Whoever needs the signed row again can rebuild it here from the same
// inputs.
records::FamilyMembershipWidening family_widening_row(std::string_view family_key_id,
                                                      const records::RosterMember& member) {
  records::FamilyMembershipWidening row;
  row.family_key_id = std::string(family_key_id);
  row.member_key_id = member.key_id;
  row.joined_at = member.joined_at;
  row.effective_at = member.joined_at;
  row.role = member.role;
  return row;
}

// Returns the signatures without the row. They match only a row with the same family key, member
// key, join time and role, so the member must not be altered between signing and admission.
std::variant<records::AdmitSpec, std::string> sign_family_widening(
    const AuthorSigner& signer, std::string_view family_key_id,
    const records::RosterMember& member) {
  std::string preimage;
  try {
    preimage = records::signing_preimage(
        codecs::family_membership_widening_value(family_widening_row(family_key_id, member)));
  } catch (const std::exception& e) {
    return "canonicalize the family widening: " + std::string(kJcsViolated) + e.what();
  }
  HybridB64 signature;
  try {
    signature = owner_sign_hybrid(signer, preimage);
  } catch (const std::exception& e) {
    return std::string("owner fed-ID hybrid sign: ") + e.what();
  }
  return records::AdmitSpec{
      signer.key_id, std::move(signature.classical), std::move(signature.pqc), {}};
}

// Takes the time from the caller, which lets one instant be shared by several rows or by a row and
// its co-signatures.
records::FamilyMembershipRevocation removal_row(std::string_view family_key_id,
                                                std::string_view removed_key_id, base::Instant at,
                                                std::string reason,
                                                std::vector<std::string> witness_set) {
  records::FamilyMembershipRevocation row;
  row.family_key_id = std::string(family_key_id);
  row.removed_identity_key_id = std::string(removed_key_id);
  row.removed_at = at;
  row.effective_at = at;
  row.reason = std::move(reason);
  row.witness_set = std::move(witness_set);
  return row;
}

// Signs the revocation as it stands, including its reason and witness set, so these must be final
// before the call.
std::variant<RowSignatureSet, std::string> sign_family_removal(
    const AuthorSigner& signer, const records::FamilyMembershipRevocation& revocation) {
  std::string preimage;
  try {
    preimage = records::signing_preimage(codecs::family_membership_revocation_value(revocation));
  } catch (const std::exception& e) {
    return "canonicalize the removal: " + std::string(kJcsViolated) + e.what();
  }
  try {
    HybridB64 signature = owner_sign_hybrid(signer, preimage);
    return RowSignatureSet{signer.key_id, std::move(signature.classical), std::move(signature.pqc)};
  } catch (const std::exception& e) {
    return std::string("owner fed-ID hybrid sign: ") + e.what();
  }
}

// Signs first and stores second, so a signing failure returns before the directory is touched. An
// empty optional means success, which is the reverse of the usual reading: a caller that finds a
// value has an error to report.
std::optional<std::string> put_family_removal(
    const fenra::federation::FederationDirectory& directory, const AuthorSigner& signer,
    const records::FamilyMembershipRevocation& revocation,
    std::vector<records::RosterCosignature> cosignatures) {
  auto signature = sign_family_removal(signer, revocation);
  if (auto* failed = std::get_if<std::string>(&signature)) return *failed;
  auto& set = std::get<RowSignatureSet>(signature);
  records::SignedFamilyMembershipRevocation row;
  // The row stores the same revocation that was signed above. The co-signatures travel beside it
  // and are not part of what the owner's signature covers here.
  row.family_membership_revocation = revocation;
  row.authority_key_id = set.authority_key_id;
  row.scrub_signature_classical = set.classical;
  row.scrub_signature_pqc = set.pqc;
  row.cosignatures = std::move(cosignatures);
  try {
    directory.put_family_membership_revocation(row);
  } catch (const std::exception& e) {
    // Names the removed key, so that a caller storing several removals can tell which one failed.
    return "put_family_membership_revocation(" + revocation.removed_identity_key_id +
           "): " + e.what();
  }
  return std::nullopt;
}

}  // namespace fenra::server::routes::families
