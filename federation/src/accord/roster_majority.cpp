/*
 * Tests whether more than half of a roster signed a group change. The proof's change envelope is
 * put into canonical JSON once, and each roster member's shares are verified against those bytes
 * with the keys from the directory. An envelope that cannot be canonicalized yields false, not an
 * exception.
 */
#include "fenra/federation/accord/roster_majority.hpp"

#include <cstdint>
#include <optional>
#include <set>

#include "fenra/base/json/canonical.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::accord {

bool verify_roster_majority(const FederationDirectory& directory,
                            std::span<const std::string> roster,
                            const records::GroupSupersedeProof& proof) {
  std::string message;
  try {
    message = base::json::jcs_canonicalize(proof.change_envelope);
  } catch (const base::json::JcsError&) {
    return false;
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size());
  // A set, so a member counts once however many shares it sent or however often the roster lists
  // it.
  std::set<std::string, std::less<>> signers;
  for (const std::string& key_id : roster) {
    const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
    // A member without a key record cannot sign but still counts in the roster size, which makes
    // the majority harder to reach.
    if (!record) continue;
    const records::ThresholdMember member{record->key_id, std::nullopt,
                                          record->pubkey_ed25519_base64,
                                          record->pubkey_ml_dsa_65_base64};
    for (const records::ThresholdSignature& share : proof.quorum_signatures) {
      if (share.member_id != record->key_id) continue;
      try {
        (void)membership::verify_quorum_signatures(bytes, std::span(&member, 1),
                                                   std::span(&share, 1), 1);
        signers.insert(record->key_id);
        break;
      } catch (const membership::QuorumError&) {
        // A share that does not verify counts for nobody; a later share of the member may.
      }
    }
  }
  // Doubling avoids the rounding of a division: 2 of 4 gives 4 > 4 and fails, 3 of 5 gives 6 > 5
  // and passes. An empty roster fails as well.
  return 2 * signers.size() > roster.size();
}

}  // namespace fenra::federation::accord
