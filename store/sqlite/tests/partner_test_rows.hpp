#pragma once

// Shared by the partner-record tests: stewards with real hybrid keys seeded into a migrated
// store, and partner records whose envelope binds every column, signed by chosen stewards.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/partner_record.hpp"
#include "fenra/records/threshold_member.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite::partner_test {

namespace json = base::json;

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One steward: its key pair and its public keys as a roster member.
struct Steward {
  std::string key_id;
  crypto::Ed25519KeyPair ed;
  crypto::MlDsa65KeyPair ml;

  records::ThresholdMember member() const {
    return {key_id, records::ThresholdRole::founder, base::base64_encode(ed.public_key()),
            base::base64_encode(ml.verifying_key())};
  }

  // The share of this steward over the JCS bytes of `envelope`: Ed25519 over them, ML-DSA-65
  // over them followed by the Ed25519 signature.
  records::ThresholdSignature sign(const json::Value& envelope) const {
    const std::string canonical = json::jcs_canonical_bytes(envelope);
    const crypto::Ed25519Signature classical = ed.sign(bytes_of(canonical));
    std::vector<std::uint8_t> bound(canonical.begin(), canonical.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    return {key_id, base::base64_encode(classical),
            base::base64_encode(crypto::mldsa65_sign_deterministic(ml.signing_key(), bound))};
  }
};

inline Steward make_steward(const std::string& key_id) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(static_cast<std::uint8_t>(key_id.size() * 13 + key_id.back()));
  crypto::Ed25519KeyPair ed = crypto::ed25519_keypair_from_seed(seed);
  seed[0] ^= 0x33;
  crypto::MlDsa65KeyPair ml = crypto::mldsa65_keypair_from_seed(seed);
  return {key_id, std::move(ed), std::move(ml)};
}

inline std::vector<Steward> make_stewards(int count) {
  std::vector<Steward> stewards;
  for (int i = 0; i < count; ++i) stewards.push_back(make_steward("steward-" + std::to_string(i)));
  return stewards;
}

// The steward's key record as the directory holds it.
inline records::KeyRecord steward_key(const Steward& steward) {
  records::KeyRecord record = key_test::key_record(steward.key_id, "steward");
  record.pubkey_ed25519_base64 = base::base64_encode(steward.ed.public_key());
  record.pubkey_ml_dsa_65_base64 = base::base64_encode(steward.ml.verifying_key());
  return record;
}

// A partner record of `license_id` at `revision`, its envelope binding every column and
// `threshold`.
inline records::SignedPartnerRecord partner_record(const std::string& attestation_id,
                                                   const std::string& license_id,
                                                   std::uint64_t revision,
                                                   std::uint64_t threshold) {
  records::PartnerRecord r;
  r.attestation_id = attestation_id;
  r.license_id = license_id;
  r.partner_id = "partner-1";
  r.org_id = "org-1";
  r.license_type = "standard";
  r.max_autonomy_tier = "tier-2";
  r.requires_supervisor = true;
  r.deployment_limit = 10;
  r.offline_grace_hours = 48;
  r.status = "active";
  r.revision = revision;
  r.issued_at = key_test::at("2026-03-01T00:00:00Z");
  r.expires_at = key_test::at("2027-03-01T00:00:00Z");
  r.asserted_at = key_test::at("2026-03-01T00:00:00.250Z");
  json::Object envelope;
  envelope.set("attestation_id", json::Value(r.attestation_id));
  envelope.set("license_id", json::Value(r.license_id));
  envelope.set("partner_id", json::Value(r.partner_id));
  envelope.set("org_id", json::Value(r.org_id));
  envelope.set("license_type", json::Value(r.license_type));
  envelope.set("max_autonomy_tier", json::Value(r.max_autonomy_tier));
  envelope.set("status", json::Value(r.status));
  envelope.set("requires_supervisor", json::Value(true));
  envelope.set("deployment_limit", json::Value(json::Number{"10"}));
  envelope.set("offline_grace_hours", json::Value(json::Number{"48"}));
  envelope.set("revision", json::Value(json::Number{std::to_string(revision)}));
  envelope.set("threshold", json::Value(json::Number{std::to_string(threshold)}));
  envelope.set("issued_at", json::Value("2026-03-01T00:00:00Z"));
  envelope.set("expires_at", json::Value("2027-03-01T02:00:00+02:00"));
  envelope.set("asserted_at", json::Value("2026-03-01T00:00:00.250Z"));
  envelope.set("capabilities_granted",
               json::Value(json::Array{json::Value("a"), json::Value("b")}));
  r.signed_envelope = json::Value(std::move(envelope));
  return {std::move(r), {}, threshold};
}

// Signs `record`'s envelope with the given stewards, in order.
inline void sign_with(records::SignedPartnerRecord& record, const std::vector<Steward>& stewards,
                      std::initializer_list<int> which) {
  record.steward_signatures.clear();
  for (int i : which) {
    record.steward_signatures.push_back(stewards[i].sign(record.partner_record.signed_envelope));
  }
}

}  // namespace fenra::store::sqlite::partner_test
