/*
 * Supplies the inputs of a crossing and the means to observe it. A `Signer` derives both key pairs
 * from one byte, so runs are repeatable; its record goes into a `MapDirectory`, and its signatures
 * go onto rows and custody offers. A signature can be verified through the directory only after
 * the signer's record was added there. Row, custody and description all hash the canonical form of
 * the envelope, which lets tests make one of them disagree on purpose.
 */
#pragma once

// Shared by the crossing tests: real hybrid signers (Ed25519 + ML-DSA-65 from fixed seeds), a
// local-tier row signed by one of them, the truthful description of a row, and a directory
// double that holds key records and attestation rows in maps and counts its lookups.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::federation::crossing::testing {

// The span borrows the characters of `text` and copies nothing, so the string must outlive it.
// Passing a temporary is fine within one full expression, as `canonical_hash` does.
inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Hashing the canonical JSON bytes makes member order and spacing irrelevant: two envelopes with
// the same members and values give the same hash.
inline std::string canonical_hash(const base::json::Value& envelope) {
  return base::hex_encode(crypto::sha256(bytes_of(base::json::jcs_canonical_bytes(envelope))));
}

// Both halves are base64 text. `pqc` is optional to match the row column it is assigned to; `sign`
// fills it in every case.
struct HybridSignature {
  std::string classical;
  std::optional<std::string> pqc;
};

// One key: its record as the directory holds it and signatures over canonical envelopes.
class Signer {
 public:
  // The xor gives the two algorithms different seeds: byte 1 fills the Ed25519 seed with 0x01 and
  // the ML-DSA-65 seed with 0x5b. Keys depend on the byte alone, so signers meant to be different
  // need different bytes, whatever their ids.
  explicit Signer(std::string key_id, std::uint8_t seed_byte)
      : key_id_(std::move(key_id)),
        ed_(crypto::ed25519_keypair_from_seed(seed(seed_byte))),
        ml_(crypto::mldsa65_keypair_from_seed(seed(seed_byte ^ 0x5a))) {}

  const std::string& key_id() const { return key_id_; }

  records::KeyRecord record(bool with_mldsa = true) const {
    records::KeyRecord record;
    record.key_id = key_id_;
    record.pubkey_ed25519_base64 = base::base64_encode(ed_.public_key());
    // With `with_mldsa` false the record has no ML-DSA-65 key although `algorithm` still reads
    // "hybrid".
    if (with_mldsa) record.pubkey_ml_dsa_65_base64 = base::base64_encode(ml_.verifying_key());
    record.algorithm = "hybrid";
    record.identity_type = "node";
    record.identity_ref = "ref-" + key_id_;
    record.valid_from = base::parse_rfc3339("2026-01-01T00:00:00Z");
    // The id is pasted between JSON quotes without escaping, so a key id containing a quote or a
    // backslash would make the parse fail.
    record.registration_envelope = base::json::parse(R"({"key_id":")" + key_id_ + R"("})");
    record.original_content_hash = "00";
    record.scrub_signature_classical = "sig";
    record.scrub_key_id = key_id_;
    record.scrub_timestamp = base::parse_rfc3339("2026-01-01T00:00:00Z");
    record.persist_row_hash = "hash-" + key_id_;
    return record;
  }

  // The bound hybrid over the canonical bytes: ML-DSA-65 signs the bytes followed by the
  // Ed25519 signature.
  HybridSignature sign(const base::json::Value& envelope) const {
    const std::string canonical = base::json::jcs_canonical_bytes(envelope);
    // The Ed25519 signature has to exist first, because its raw bytes, not their base64 text, are
    // the tail of the message ML-DSA-65 signs. Swapping the classical half later therefore breaks
    // the other half too.
    const crypto::Ed25519Signature classical = ed_.sign(bytes_of(canonical));
    std::vector<std::uint8_t> bound(canonical.begin(), canonical.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    return {base::base64_encode(classical),
            base::base64_encode(crypto::mldsa65_sign_deterministic(ml_.signing_key(), bound))};
  }
  // Ed25519 alone, for the hybrid-pending cases.
  std::string sign_classical(const base::json::Value& envelope) const {
    // Gives the same text as the classical half of `sign` for the same envelope.
    const std::string canonical = base::json::jcs_canonical_bytes(envelope);
    return base::base64_encode(ed_.sign(bytes_of(canonical)));
  }
  // ML-DSA-65 over the canonical bytes alone (not bound to the Ed25519 half).
  std::string sign_pqc_unbound(const base::json::Value& envelope) const {
    // The message lacks the trailing Ed25519 signature, so the result does not verify where the
    // bound form is expected.
    const std::string canonical = base::json::jcs_canonical_bytes(envelope);
    return base::base64_encode(
        crypto::mldsa65_sign_deterministic(ml_.signing_key(), bytes_of(canonical)));
  }

  records::NodeCoScrub co_scrub(const base::json::Value& envelope, std::string cosigned_at) const {
    // The dereference below relies on `sign` having set `pqc`. `cosigned_at` is passed on as text
    // without parsing, so a test can supply any offset, precision or malformed value.
    HybridSignature signature = sign(envelope);
    return {key_id_, signature.classical, *signature.pqc, std::move(cosigned_at)};
  }
  records::ActorSigned actor_signed(const base::json::Value& envelope, base::Instant at) const {
    // Hash, signature and body come from the same envelope, so the offer is consistent in itself.
    // To make it disagree with a row, pass a different envelope.
    HybridSignature signature = sign(envelope);
    return {canonical_hash(envelope), signature.classical, key_id_, signature.pqc, envelope, at};
  }

 private:
  // Static because the constructor calls it while the members are still being initialised.
  static std::array<std::uint8_t, 32> seed(std::uint8_t byte) {
    std::array<std::uint8_t, 32> out{};
    out.fill(byte);
    return out;
  }

  std::string key_id_;
  crypto::Ed25519KeyPair ed_;
  crypto::MlDsa65KeyPair ml_;
};

inline const base::json::Value& default_envelope() {
  // Parsed on first use and then shared. Callers that want to alter it must take a copy, as the
  // by-value parameter of `local_row` does.
  static const base::json::Value envelope = base::json::parse(
      R"({"asserted_at":"2026-03-01T10:00:00Z","dimension":"trace:sample:v1","note":"n"})");
  return envelope;
}

// A local-tier row by `actor`, signed at write (unless `signed_at_write` is false), with its
// canonical hash stored.
inline records::Attestation local_row(const Signer& actor, std::string id,
                                      base::json::Value envelope = default_envelope(),
                                      bool signed_at_write = true) {
  records::Attestation row;
  row.attestation_id = std::move(id);
  row.attesting_key_id = actor.key_id();
  // Attester and subject of the attestation are the same key, so `list_attestations_for` finds the
  // row under its own actor.
  row.attested_key_id = actor.key_id();
  row.attestation_type = "self_report";
  row.asserted_at = base::parse_rfc3339("2026-03-01T10:00:00Z");
  // Hash and signature are taken before `envelope` is moved into the row further down; after the
  // move its content could no longer be relied on.
  row.original_content_hash = canonical_hash(envelope);
  // An unsigned row leaves both signature columns unset but still names the actor as
  // `scrub_key_id` and stores the correct hash.
  if (signed_at_write) {
    HybridSignature signature = actor.sign(envelope);
    row.scrub_signature_classical = signature.classical;
    row.scrub_signature_pqc = signature.pqc;
  }
  row.attestation_envelope = std::move(envelope);
  row.scrub_key_id = actor.key_id();
  row.scrub_timestamp = row.asserted_at;
  row.persist_row_hash = "hash-" + row.attestation_id;
  // Audience and tier are separate: the row is already addressed to the federation while still
  // held at local tier, and the crossing changes the tier.
  row.cohort_scope = "federation";
  row.tier = "local";
  return row;
}

// What a truthful caller states for `row` at its own (federation) audience.
inline records::ContextualIntegrity truthful(
    const records::Attestation& row,
    records::CrossingBasis basis = records::crossing_basis::ProducerAuthority{}) {
  // Audience, receive mode and information type are constants here, not read from `row`. A test
  // whose row has another dimension, such as "config:load", must overwrite `information_type`
  // before using the result.
  records::ContextualIntegrity out;
  out.sender = row.attesting_key_id;
  // The first arm is wrapped in `DataSubject` because Nobody and Keys are unrelated types and the
  // conditional needs a common one.
  out.data_subject = row.subject_key_ids.empty()
                         ? records::DataSubject(records::data_subject::Nobody{})
                         : records::data_subject::Keys{row.subject_key_ids};
  out.recipient_see = records::audience::Federation{};
  out.recipient_revoke =
      row.subject_key_ids.empty()
          ? records::RevocationAuthority(records::revocation_authority::ProducerOnly{})
          : records::revocation_authority::Subjects{row.subject_key_ids};
  out.recipient_receive = records::ReceiveMode::BestEffort;
  out.information_type = records::InformationType::Trace;
  out.transmission_principle = std::move(basis);
  out.temporal_lifecycle = {row.asserted_at, row.expires_at};
  // Computed from the envelope instead of the stored hash column, so a row with a stale hash still
  // gets a matching description and the refusal under test comes from elsewhere.
  out.content = records::content_ref::Sha256Hex{canonical_hash(row.attestation_envelope)};
  return out;
}

// A directory of key records and attestation rows in maps. `lookup_failure`, when set, makes
// every key lookup fail with it. Counts key lookups and attestation reads.
class MapDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  MapDirectory() : NullAccessorsDirectory(5) {}
  void add_key(const records::KeyRecord& record) { keys_[record.key_id] = record; }
  // Adding a row with an id already present replaces it, which is how a test changes a stored row
  // between two crossings.
  void add_row(const records::Attestation& row) { rows_[row.attestation_id] = row; }

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    // Counted before the failure and the miss are decided, so the counter shows attempts and not
    // hits.
    ++key_lookups;
    // Throws a copy and leaves the member set, so later lookups fail the same way until it is
    // reset.
    if (lookup_failure) throw *lookup_failure;
    auto found = keys_.find(std::string(key_id));
    if (found == keys_.end()) return std::nullopt;
    return found->second;
  }
  std::optional<records::Attestation> get_attestation(
      std::string_view attestation_id) const override {
    ++row_reads;
    auto found = rows_.find(std::string(attestation_id));
    if (found == rows_.end()) return std::nullopt;
    return found->second;
  }
  // Selects by attested key, not by attester, and returns rows in order of their id because the
  // map is sorted. It does not touch `row_reads`, so a listing is invisible to that counter.
  std::vector<records::Attestation> list_attestations_for(std::string_view key_id) const override {
    std::vector<records::Attestation> out;
    for (const auto& [id, row] : rows_) {
      if (row.attested_key_id == key_id) out.push_back(row);
    }
    return out;
  }

  std::optional<records::FederationError> lookup_failure;
  // Mutable because the lookups are const; atomic so that lookups from several threads are counted
  // without loss.
  mutable std::atomic<int> key_lookups{0};
  mutable std::atomic<int> row_reads{0};

 private:
  std::map<std::string, records::KeyRecord> keys_;
  std::map<std::string, records::Attestation> rows_;
};

// The FederationError `call` throws; a test failure when it throws none.
inline records::FederationError error_of(const std::function<void()>& call) {
  // Exceptions of other types are not caught and reach the test framework.
  try {
    call();
  } catch (const records::FederationError& error) {
    return error;
  }
  // This records a failure without leaving the function, so a value must still be returned; the
  // caller's later expectations then run against it and fail as well.
  ADD_FAILURE() << "no FederationError";
  return records::FederationError::backend("none");
}

}  // namespace fenra::federation::crossing::testing
