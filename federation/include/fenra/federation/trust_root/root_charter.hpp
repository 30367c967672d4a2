#pragma once

// Root charter admission. An attestation is a root charter when it is a `delegates_to` a key
// issues about itself whose envelope `scope` names an `infra:` duty. Every root charter carries
// a well-formed `pre_rotation_commitment`: the digest of the public keys that may one day take
// the root over. A charter that also carries `recovers` (the predecessor root) and
// `successor_keys` is a recovery declaration: it is admitted only when one of the successors
// signs it, every successor key is registered here, and the predecessor still has a live
// charter whose commitment equals the digest of exactly those successors' public keys — so a
// key id alone can never take a root over.
//
// check_root_charter runs in the admission gate and in every backend's local attestation write,
// on the attestation about to be stored; a refusal stops the write. It reads only (one key
// lookup per successor, then one listing of the predecessor), writes nothing and returns the
// directory's errors unchanged. Threads: the caller's.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::trust_root {

struct CommittedKey {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string pubkey_ml_dsa_65_base64;

  bool operator==(const CommittedKey&) const = default;
};

// SHA-256 over the RFC 8785 bytes of the keys ordered by key id, as 64 lower-case hex
// characters. Throws invalid_argument for an empty list or a repeated key id.
std::string key_commitment_digest(std::vector<CommittedKey> keys);

// Throws CharterInvalid for a record without both public key halves.
CommittedKey committed_key_of(const records::KeyRecord& record);

// Throws CharterInvalid for a `witness_quorum` that is the integer 1.
void check_charter_witness_quorum(const base::json::Value& envelope);

void check_root_charter(const FederationDirectory& directory, std::string_view attestation_type,
                        std::string_view attesting_key_id, std::string_view attested_key_id,
                        const base::json::Value& attestation_envelope,
                        const Clock& clock = &base::Instant::now);

}  // namespace fenra::federation::trust_root
