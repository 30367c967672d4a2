/*
 * Verifies the signers of a group row over one signing value. The primary signature goes first,
 * then the co-signer list is screened for repeats, then the co-signatures are verified in list
 * order. A failing stage throws, so the stages after it do not run.
 */
#include "crossing/row_signers.hpp"

#include <unordered_set>

#include "crossing/attestation_hybrid.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::crossing {
namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

void check_cosigners(const FederationDirectory& directory, std::string_view label,
                     std::string_view primary_key_id, const base::json::Value& signing,
                     const std::vector<records::RosterCosignature>& cosignatures) {
  // Holds views into the caller's `cosignatures`, which stay in place for the whole call, so no
  // key id is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(cosignatures.size());
  for (const records::RosterCosignature& c : cosignatures) {
    if (c.authority_key_id == primary_key_id) {
      throw records::FederationError::invalid_argument(
          std::string(label) + ": co-signer " + c.authority_key_id +
          " is the primary signer \u2014 a signature is counted once");
    }
    // With primary A and the list B, C, B, the third insert reports B as already present and the
    // call throws with no signature of the list verified.
    if (!seen.insert(c.authority_key_id).second) {
      throw records::FederationError::invalid_argument(
          std::string(label) + ": duplicate co-signer " + c.authority_key_id +
          " \u2014 a signature is counted once");
    }
  }
  // Kept as a second loop so that the whole list has passed the repeat screen before the first
  // signature check.
  for (const records::RosterCosignature& c : cosignatures) {
    (void)verify_attestation_hybrid(directory, c.authority_key_id, signing,
                                    c.scrub_signature_classical, view_of(c.scrub_signature_pqc));
  }
}

void verify_row_signers(const FederationDirectory& directory, std::string_view label,
                        const base::json::Value& signing, const std::string& authority_key_id,
                        const std::string& classical, const std::optional<std::string>& pqc,
                        const std::vector<records::RosterCosignature>& cosignatures) {
  (void)verify_attestation_hybrid(directory, authority_key_id, signing, classical, view_of(pqc));
  check_cosigners(directory, label, authority_key_id, signing, cosignatures);
}

}  // namespace fenra::federation::crossing
