#pragma once

// Shared by the rooting tests: a directory of key records in a map that counts its lookups and
// can fail the n-th one, and key records registered by real Ed25519 + ML-DSA-65 keys made in
// the test (a chain's links as a store would hold them).

#include <map>
#include <optional>
#include <string>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rooting::testing {

using membership::test::HybridMember;

class KeysDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  KeysDirectory() : NullAccessorsDirectory(5) {}
  void add(const records::KeyRecord& record) { keys_[record.key_id] = record; }

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    ++lookups;
    if (fail_at_lookup == lookups) throw records::FederationError::backend("disk on fire");
    auto found = keys_.find(std::string(key_id));
    if (found == keys_.end()) return std::nullopt;
    return found->second;
  }

  mutable int lookups = 0;
  int fail_at_lookup = 0;  // 0: never

 private:
  std::map<std::string, records::KeyRecord> keys_;
};

// A record of `key_id` signed by `scrub_key_id`, with no real keys: enough for the walk, which
// checks nothing.
inline records::KeyRecord bare_record(std::string key_id, std::string scrub_key_id,
                                      std::string identity_type = "node") {
  records::KeyRecord record;
  record.key_id = std::move(key_id);
  record.pubkey_ed25519_base64 = "ed-" + record.key_id;
  record.algorithm = "hybrid";
  record.identity_type = std::move(identity_type);
  record.identity_ref = "ref-" + record.key_id;
  record.scrub_key_id = std::move(scrub_key_id);
  record.scrub_signature_classical = "sig";
  record.original_content_hash = "hash";
  return record;
}

// `subject`'s record registered by `signer` (itself for a bootstrap): an envelope naming the
// subject's key fields, its content hash and the signer's bound hybrid pair over its RFC 8785
// bytes.
inline records::KeyRecord registered(const HybridMember& subject, const HybridMember& signer,
                                     const std::string& identity_type) {
  records::KeyRecord record;
  record.key_id = subject.key_id();
  record.pubkey_ed25519_base64 = subject.ed25519_public_base64();
  record.pubkey_ml_dsa_65_base64 = subject.mldsa65_public_base64();
  record.algorithm = "hybrid";
  record.identity_type = identity_type;
  record.identity_ref = "ref-" + subject.key_id();
  record.valid_from = base::parse_rfc3339("2026-01-01T00:00:00Z");
  base::json::Object envelope;
  envelope.push_back("pubkey_ml_dsa_65_base64", base::json::Value(*record.pubkey_ml_dsa_65_base64));
  envelope.push_back("key_id", base::json::Value(record.key_id));
  envelope.push_back("identity_type", base::json::Value(identity_type));
  envelope.push_back("pubkey_ed25519_base64", base::json::Value(record.pubkey_ed25519_base64));
  record.registration_envelope = base::json::Value(std::move(envelope));
  const std::string canonical = base::json::jcs_canonicalize(record.registration_envelope);
  record.original_content_hash = base::hex_encode(crypto::sha256(HybridMember::bytes(canonical)));
  const records::ThresholdSignature pair = signer.share(canonical);
  record.scrub_key_id = signer.key_id();
  record.scrub_signature_classical = pair.ed25519_signature_base64;
  record.scrub_signature_pqc = pair.mldsa65_signature_base64;
  record.scrub_timestamp = base::parse_rfc3339("2026-01-02T03:04:05.5Z");
  return record;
}

}  // namespace fenra::federation::rooting::testing
