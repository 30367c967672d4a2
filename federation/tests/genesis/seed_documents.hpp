/*
 * Builds signed genesis records in memory and turns them into the two JSON texts that the genesis
 * tests feed to the seed readers. The constructor of SeedDocuments drives the work: key records
 * come first, then the delegation rows, then the authorizations. The record and row helpers share
 * one pattern: fill an envelope, canonicalise it, then hash and sign those same bytes, so an
 * envelope must not change once it has been signed. The two writer methods read the finished
 * members and leave them as they are.
 */
#pragma once

// Genesis seed documents made by the test: three accord holders "A1", "B1", "C1" with real
// hybrid keys (made here from fixed seeds, never stored), one canonical server and the three
// baked delegation rows, written by the same codecs the node reads them with. Shared with the
// store cases by repository path.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/records/genesis_bundle.hpp"

namespace fenra::federation::genesis::test {

using membership::test::HybridMember;

inline std::string sha256_hex(const std::string& text) {
  return base::hex_encode(crypto::sha256(HybridMember::bytes(text)));
}

inline base::json::Value json_of(std::string_view text) { return base::json::parse(text); }

inline constexpr std::string_view kSeedInstant = "2026-04-01T00:00:00Z";
// Must name the same instant as kSeedInstant: accord_holder_seed_json swaps one spelling for the
// other, and the holders parsed from both documents are expected to compare equal.
inline constexpr std::string_view kSeedInstantText = "2026-04-01T00:00:00.000000000+00:00";
inline constexpr std::string_view kServerKeyId = "fenra-canonical-1-abcdefghij";

// A key record signed by `signer` over the canonical bytes of its registration envelope.
inline records::KeyRecord signed_key_record(const HybridMember& subject, const HybridMember& signer,
                                            std::string identity_type,
                                            std::vector<std::string> roles) {
  // The key id, identity type, algorithm and start instant go into the record and again into the
  // envelope. A change has to be made in both places, or the signed envelope no longer describes
  // the record.
  records::KeyRecord record;
  record.key_id = subject.key_id();
  record.identity_ref = subject.key_id();
  record.identity_type = identity_type;
  record.algorithm = "hybrid";
  record.pubkey_ed25519_base64 = subject.ed25519_public_base64();
  record.pubkey_ml_dsa_65_base64 = subject.mldsa65_public_base64();
  record.valid_from = base::parse_rfc3339(kSeedInstant);
  base::json::Object envelope;
  envelope.push_back("algorithm", base::json::Value("hybrid"));
  envelope.push_back("identity_type", base::json::Value(identity_type));
  envelope.push_back("key_id", base::json::Value(subject.key_id()));
  envelope.push_back("pubkey_ed25519_base64", base::json::Value(record.pubkey_ed25519_base64));
  envelope.push_back("pubkey_ml_dsa_65_base64", base::json::Value(*record.pubkey_ml_dsa_65_base64));
  envelope.push_back("purpose", base::json::Value("federation-peering"));
  // The envelope uses the long spelling from the start. accord_holder_seed_json respells the short
  // form throughout its text, so a short one here would be altered after signing and the hash and
  // signatures would no longer match.
  envelope.push_back("valid_from", base::json::Value(std::string(kSeedInstantText)));
  record.registration_envelope = base::json::Value(std::move(envelope));
  // Canonical JSON sorts the members, so the order of the push_back calls above does not affect
  // the hash or the signatures.
  const std::string canonical = base::json::jcs_canonicalize(record.registration_envelope);
  record.original_content_hash = sha256_hex(canonical);
  // Yields both halves of the hybrid signature over the bytes just hashed. Holders pass themselves
  // as signer and are self-signed; the server's record is signed by A1.
  const records::ThresholdSignature share = signer.share(canonical);
  record.scrub_key_id = signer.key_id();
  record.scrub_signature_classical = share.ed25519_signature_base64;
  record.scrub_signature_pqc = share.mldsa65_signature_base64;
  record.scrub_timestamp = record.valid_from;
  record.pqc_completed_at = record.valid_from;
  record.roles = std::move(roles);
  return record;
}

// The custody attestation a holder record carries: a statement signed by the holder's key. The
// certificate members are placeholders; nothing on the paths these fixtures drive reads them.
inline base::json::Value custody_attestation(const HybridMember& holder) {
  const std::string pq_hash = sha256_hex(std::string(holder.mldsa65_public_base64()));
  // The values are pasted into the JSON text without escaping, so a key id holding a quote or a
  // backslash would break the parse or change the statement.
  base::json::Value statement = json_of(
      R"({"custody_tier":"portable_2fa","holder_key_id":")" + holder.key_id() +
      R"(","ed25519_public_key_base64":")" + holder.ed25519_public_base64() +
      R"(","mldsa65_public_key_sha256":")" + pq_hash +
      R"(","signed_at":"2026-04-01T00:00:00.000000000+00:00","yubikey_piv_attestation_9c_sha256":")" +
      std::string(64, '0') + R"(","yubikey_attestation_chain_sha256":[]})");
  // Signing has to come before the statement is moved into the body, since its value cannot be
  // relied on after the move.
  const records::ThresholdSignature share = holder.share(base::json::jcs_canonicalize(statement));
  base::json::Object body;
  body.push_back("signed_envelope", std::move(statement));
  body.push_back("ed25519_signature_base64", base::json::Value(share.ed25519_signature_base64));
  body.push_back("mldsa65_signature_base64", base::json::Value(*share.mldsa65_signature_base64));
  body.push_back("yubikey_piv_attestation_9c_hex", base::json::Value("30"));
  body.push_back("yubikey_attestation_chain_hex", base::json::Value(base::json::Array{}));
  base::json::Object evidence;
  evidence.push_back("schema", base::json::Value("fenra.mrg.signed-object.v1"));
  evidence.push_back("kind", base::json::Value("accord_holder_custody_attestation"));
  evidence.push_back("key_id", base::json::Value(holder.key_id()));
  evidence.push_back("created_at", base::json::Value("2026-04-01T00:00:00.000000000+00:00"));
  evidence.push_back("body", base::json::Value(std::move(body)));
  return base::json::Value(std::move(evidence));
}

// One baked delegation row attested by A1, with a co-scrub by B1. Its envelope names the row's
// own id as `references_attestation_id` unless `names_itself` is false.
inline records::Attestation baked_row(const HybridMember& a1, const HybridMember& b1,
                                      std::string id, std::string type, std::string attested,
                                      std::string_view extra_members_json,
                                      bool names_itself = true) {
  // Id, type, both key ids and weight are repeated inside the envelope under "row", which brings
  // them under the hash and the signatures. The two copies have to agree.
  records::Attestation row;
  row.attestation_id = id;
  row.attesting_key_id = a1.key_id();
  row.attested_key_id = attested;
  row.attestation_type = type;
  row.weight = 1.0;
  row.asserted_at = base::parse_rfc3339("2026-04-02T00:00:00.123456Z");
  // The extra members must form a JSON object, because the common members are appended to it in
  // place. `members` refers into `envelope`, so the appending must be finished before the envelope
  // is moved into the row.
  base::json::Value envelope = json_of(extra_members_json);
  base::json::Object& members = envelope.as_object();
  members.push_back("asserted_at", base::json::Value("2026-04-02T00:00:00.123456+00:00"));
  if (names_itself) members.push_back("references_attestation_id", base::json::Value(id));
  members.push_back(
      "row", json_of(R"({"attestation_id":")" + id + R"(","attestation_type":")" + type +
                     R"(","attested_key_id":")" + attested + R"(","attesting_key_id":")" +
                     a1.key_id() +
                     R"(","cohort_scope":"federation","subject_key_ids":[],"weight":1.0})"));
  row.attestation_envelope = std::move(envelope);
  const std::string canonical = base::json::jcs_canonicalize(row.attestation_envelope);
  row.original_content_hash = sha256_hex(canonical);
  const records::ThresholdSignature own = a1.share(canonical);
  row.scrub_key_id = a1.key_id();
  row.scrub_signature_classical = own.ed25519_signature_base64;
  row.scrub_signature_pqc = own.mldsa65_signature_base64;
  row.scrub_timestamp = row.asserted_at;
  row.pqc_completed_at = row.asserted_at;
  // B1 signs the very bytes A1 signed, so one content hash serves both signatures.
  const records::ThresholdSignature co = b1.share(canonical);
  row.additional_scrubs.push_back({b1.key_id(), co.ed25519_signature_base64, co.mldsa65_signature_base64,
                                   std::nullopt});
  return row;
}

// The four key holders are initialised before the constructor body signs with them. A test that
// needs a variant copies `bundle` and changes the copy.
struct SeedDocuments {
  HybridMember a1{"A1", 1};
  HybridMember b1{"B1", 2};
  HybridMember c1{"C1", 3};
  HybridMember server{std::string(kServerKeyId), 4};
  records::GenesisBundle bundle;
  std::vector<records::SignedKeyRecord> holders;

  SeedDocuments() {
    // This order becomes the holder order A1, B1, C1 in both documents, which the tests compare by
    // position.
    for (const HybridMember* holder : {&a1, &b1, &c1}) {
      records::KeyRecord record = signed_key_record(*holder, *holder, "accord_holder", {});
      // The evidence is attached after signing. The registration envelope has no member for it, so
      // the record's hash and signatures still match.
      record.attestation_evidence = custody_attestation(*holder);
      holders.push_back({std::move(record)});
    }
    bundle.version = 2;
    bundle.family_key_id = "duduzavo-dizivo";
    bundle.consensus_protocol = "quorum:2/3";
    // Copied after the loop, so that the bundle and the holder seed carry equal records.
    bundle.holders = holders;
    records::KeyRecord server_record = signed_key_record(
        server, a1, "canonical,node",
        {"infra:serve", "infra:attest", "infra:store", "infra:transport"});
    const std::string canonical =
        base::json::jcs_canonicalize(server_record.registration_envelope);
    const records::ThresholdSignature co = b1.share(canonical);
    server_record.additional_scrubs.push_back(
        {b1.key_id(), co.ed25519_signature_base64, co.mldsa65_signature_base64, std::nullopt});
    bundle.serve_nodes.push_back({server_record});
    // The charter has to stay the first row, since the tests reach it through front().
    bundle.attestations.push_back({baked_row(
        a1, b1, "genesis-charter", "delegates_to", "duduzavo-dizivo",
        R"({"scope":["infra:attest","infra:serve","infra:store","infra:transport"],)"
        R"("pre_rotation_commitment":")" +
            std::string(64, 'a') + R"(","successor_key_ids":["B1","C1"]})")});
    bundle.attestations.push_back(
        {baked_row(a1, b1, "genesis-grant:" + std::string(kServerKeyId), "delegates_to",
                   std::string(kServerKeyId),
                   R"({"scope":["infra:serve","infra:attest","infra:store","infra:transport"]})")});
    bundle.attestations.push_back({baked_row(a1, b1, "genesis-lifecycle", "scores",
                                             "duduzavo-dizivo",
                                             R"({"dimension":"accord:lifecycle:v1"})")});
    // Two of the three holders authorise, matching the 2/3 in consensus_protocol. They sign the
    // fixed text "authz", so these signatures do not change with the bundle's contents.
    for (const HybridMember* holder : {&a1, &b1}) {
      const records::ThresholdSignature auth = holder->share(std::string("authz"));
      bundle.authorizations.push_back(
          {holder->key_id(), auth.ed25519_signature_base64, *auth.mldsa65_signature_base64});
    }
    bundle.produced_at = "2026-04-03T00:00:00.000000000+00:00";
  }

  // The accord-holder seed as a deployment writes it: record instants spelled "+00:00".
  std::string accord_holder_seed_json() const {
    base::json::Array array;
    for (const records::SignedKeyRecord& holder : holders) {
      array.push_back(codecs::signed_key_record_value(holder));
    }
    std::string text = base::json::write_compact(base::json::Value(std::move(array)));
    // The quotes are part of the search text, so a match is a complete string value and not an
    // instant embedded in a longer string.
    const std::string z = "\"" + std::string(kSeedInstant) + "\"";
    const std::string offset = "\"" + std::string(kSeedInstantText) + "\"";
    for (std::size_t at = text.find(z); at != std::string::npos; at = text.find(z, at)) {
      text.replace(at, z.size(), offset);
      // Resumes the scan after the inserted text: 22 characters are replaced by 37, and `at`
      // advances by 37.
      at += offset.size();
    }
    return text;
  }
  std::string canonical_seed_json() const { return codecs::write_genesis_bundle(bundle); }
};

}  // namespace fenra::federation::genesis::test
