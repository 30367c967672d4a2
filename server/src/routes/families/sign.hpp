#pragma once
// The canonicalize-and-sign steps of household records: every new version of a household
// record and every membership row the owner authors. Each signs the RFC 8785 form of the
// record's signing value (the record without persist_row_hash) with both halves of the owner's
// key, Ed25519 then ML-DSA-65 over the bytes followed by the Ed25519 signature.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/records/membership.hpp"
#include "fenra/records/roster_change.hpp"
#include "fenra/records/signed_family.hpp"
#include "routes/families/caller.hpp"

namespace fenra::server::routes::families {

std::variant<records::SignedFamily, std::string> sign_family_record(const records::Family& family,
                                                                    const AuthorSigner& signer);

// The owner's hybrid signature over `bytes`, both halves in padded standard base64.
struct HybridB64 {
  std::string classical;
  std::string pqc;
};
// Throws with the signer's text.
HybridB64 owner_sign_hybrid(const AuthorSigner& signer, std::string_view bytes);

// The widening that admits `member` (or sets its role): joined_at and effective_at are the
// member's joined_at. Its signature set, cosignatures empty; or the error text.
records::FamilyMembershipWidening family_widening_row(std::string_view family_key_id,
                                                      const records::RosterMember& member);
std::variant<records::AdmitSpec, std::string> sign_family_widening(
    const AuthorSigner& signer, std::string_view family_key_id,
    const records::RosterMember& member);

// The removal row input: removed_at and effective_at both `at`.
records::FamilyMembershipRevocation removal_row(std::string_view family_key_id,
                                                std::string_view removed_key_id, base::Instant at,
                                                std::string reason,
                                                std::vector<std::string> witness_set);
struct RowSignatureSet {
  std::string authority_key_id;
  std::string classical;
  std::optional<std::string> pqc;
};
std::variant<RowSignatureSet, std::string> sign_family_removal(
    const AuthorSigner& signer, const records::FamilyMembershipRevocation& revocation);
// Signs and stores the revocation with its co-signatures; the error text, or none.
std::optional<std::string> put_family_removal(const fenra::federation::FederationDirectory& directory,
                                              const AuthorSigner& signer,
                                              const records::FamilyMembershipRevocation& revocation,
                                              std::vector<records::RosterCosignature> cosignatures);

// The current UTC time cut to whole milliseconds.
base::Instant now_to_millis();

}  // namespace fenra::server::routes::families
