/*
 * Builds the steward roster as of a given instant from the keys registered as stewards. A key is
 * kept when it is inside its validity window and no revocation names its key material. Each kept
 * key goes into both lists, as a root and as a directory entry with its public keys. A failed read
 * or a malformed key refuses the whole roster, so a partial one is not returned.
 */
#include "fenra/federation/operational/steward_roster.hpp"

#include "fenra/base/encoding.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration.hpp"

namespace fenra::federation::operational {

namespace {

using records::FederationError;

[[noreturn]] void refuse(std::string_view step, const std::exception& cause) {
  throw FederationError(
      records::federation_error::OperationalAuthority{std::string(step) + cause.what()});
}

}  // namespace

StewardRoster resolve_steward_roster(const FederationDirectory& directory, base::Instant now) {
  std::vector<records::KeyRecord> keys;
  try {
    keys = directory.list_keys_by_identity_type("steward");
  } catch (const FederationError& error) {
    refuse("steward roster resolve: ", error);
  }
  StewardRoster roster;
  for (records::KeyRecord& key : keys) {
    if (key.identity_type != "steward") continue;  // exact, whatever the listing matched
    if (key.valid_from > now) continue;
    // The window includes its start and excludes its end: a key valid from 10 until 20 counts at
    // 10 and no longer at 20. Without an end it stays open.
    if (key.valid_until && !(now < *key.valid_until)) continue;
    // The revocations held against the key's material, not its name: the subject is the
    // SHA-256 of the stored Ed25519 public key, as every revocation names it.
    bool revoked = false;
    try {
      std::string subject;
      try {
        subject = base::hex_encode(records::ed25519_pubkey_sha256(key.pubkey_ed25519_base64));
      } catch (const records::Ed25519PubkeyError& malformed) {
        throw FederationError::backend("revocations_for: stored pubkey of " + key.key_id +
                                       " is malformed: " + malformed.what());
      }
      // One revocation is enough to drop the key; its contents are not examined here.
      revoked = !directory.revocations_for_subject(subject).empty();
    } catch (const FederationError& error) {
      refuse("steward revocation fold: ", error);
    }
    if (revoked) continue;
    // The id is copied here before the next statement moves it out of the key, so these two pushes
    // cannot be swapped.
    roster.root_stewards.push_back(key.key_id);
    roster.key_directory.push_back({std::move(key.key_id), records::ThresholdRole::founder,
                                    std::move(key.pubkey_ed25519_base64),
                                    std::move(key.pubkey_ml_dsa_65_base64)});
  }
  return roster;
}

}  // namespace fenra::federation::operational
