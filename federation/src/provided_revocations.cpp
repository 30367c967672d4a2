// The revocations held against a key, by its name: one body for every store. A revocation names
// the key's material, not its name (the SHA-256 of the raw Ed25519 public key), so the key is
// looked up first and its material's revocations listed; a key the directory holds no record
// for has none. The stored text is read without the white space around it (a key pasted with a
// trailing newline names the same material). Directory errors propagate unchanged.

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/text.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::federation {

std::vector<records::Revocation> FederationDirectory::revocations_for(
    std::string_view revoked_key_id) const {
  const std::optional<records::KeyRecord> key = lookup_public_key(revoked_key_id);
  if (!key) return {};
  std::string subject;
  try {
    subject = base::hex_encode(
        records::ed25519_pubkey_sha256(base::trim_unicode_white(key->pubkey_ed25519_base64)));
  } catch (const records::Ed25519PubkeyError& malformed) {
    throw records::FederationError::backend("revocations_for: stored pubkey of " + key->key_id +
                                            " is malformed: " + malformed.what());
  }
  return revocations_for_subject(subject);
}

}  // namespace fenra::federation
