#include "fenra/federation/community/row_signatures.hpp"

#include <optional>
#include <set>
#include <string>

#include "crossing/attestation_hybrid.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::community {

namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

void verify_community_row_signatures(const FederationDirectory& directory,
                                     const records::SignedCommunity& version) {
  const base::json::Value signing = founders::community_signing_value(version.community);
  (void)crossing::verify_attestation_hybrid(directory, version.authority_key_id, signing,
                                            version.scrub_signature_classical,
                                            view_of(version.scrub_signature_pqc));
  std::set<std::string, std::less<>> seen;
  for (const records::RosterCosignature& c : version.cosignatures) {
    if (c.authority_key_id == version.authority_key_id) {
      throw records::FederationError::invalid_argument(
          "community: co-signer " + c.authority_key_id +
          " is the primary signer \u2014 a signature is counted once");
    }
    if (!seen.insert(c.authority_key_id).second) {
      throw records::FederationError::invalid_argument(
          "community: duplicate co-signer " + c.authority_key_id +
          " \u2014 a signature is counted once");
    }
  }
  for (const records::RosterCosignature& c : version.cosignatures) {
    (void)crossing::verify_attestation_hybrid(directory, c.authority_key_id, signing,
                                              c.scrub_signature_classical,
                                              view_of(c.scrub_signature_pqc));
  }
}

}  // namespace fenra::federation::community
