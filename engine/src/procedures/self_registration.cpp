/*
 * Writes and renews the node's own key row in the federation directory. Both entry points take the
 * key id and public keys from self_identity, bind them into the registration envelope, and sign
 * the envelope's canonical bytes. That order matters, because the hash and signatures cover the
 * envelope exactly as it stood when it was canonicalized. Registration then puts a fresh row
 * straight into the directory, while a rebind keeps the stored row, replaces its envelope and
 * proof, and passes through a planner before the store is asked to write.
 */
#include "fenra/engine/self_registration.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/hybrid_signing.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/key_apply_plan.hpp"
#include "fenra/federation/rules/registration_subject.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::engine {
namespace {

namespace json = base::json;
using federation::rules::bind_registration_subject;
using records::FederationError;
using records::KeyApplyRefusal;

// Views the text's own memory without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

RebindOutcome refused(KeyApplyRefusal reason) { return records::Refused<KeyApplyRefusal>{reason}; }

// Drops the part below a microsecond by truncation, not rounding: 123456789 nanos leave a
// remainder of 789 and become 123456000.
base::Instant to_micros(base::Instant instant) {
  instant.nanos -= instant.nanos % 1000;
  return instant;
}

// The subject binding names `valid_until` with a +00:00 offset, the form the binding check
// builds from the record.
std::string subject_instant(base::Instant instant) {
  // A text ending in 12:00:00Z comes out ending in 12:00:00+00:00; the instant is the same, but
  // the binding compares the spelling.
  std::string text = base::format_rfc3339(instant);
  text.pop_back();  // the writer always ends with 'Z'
  return text + "+00:00";
}

// A row without an end hands nullopt to the binding, not an empty string.
std::optional<std::string> optional_subject_instant(const std::optional<base::Instant>& instant) {
  if (!instant) return std::nullopt;
  return subject_instant(*instant);
}

// Who the node's own row stands for. With a LocalSigner that is its Ed25519 key under its own
// derived key id, with its ML-DSA-65 half when it has one: the key every claim, key grant and
// occurrence of this node is signed with, so the row is the one their verifiers look up. Only an
// engine without one (built from shared parts) registers its key-store signer, classically.
struct SelfIdentity {
  std::string key_id;
  std::string ed25519_b64;
  // Whether this is set decides in both callers if the proof is hybrid or classical only.
  std::optional<std::string> ml_dsa_65_b64;
};

// `step` names the failing step in every error ("register_self derive key_id: ...").
SelfIdentity self_identity(const EngineServices& services, std::string_view step) {
  SelfIdentity identity;
  // A local signer wins outright: the key-store signer is not consulted for the id or for either
  // public key.
  if (services.local_signer) {
    const records::LocalSigner& signer = *services.local_signer;
    identity.key_id = derive_key_id(signer);
    identity.ed25519_b64 = base::base64_encode(std::span(signer.public_key()));
    try {
      identity.ml_dsa_65_b64 = signer.local_pqc_public_key_b64();
    } catch (const records::LocalSignerError& e) {
      throw FederationError::backend(std::string(step) + " pqc public_key: " + e.what());
    }
    return identity;
  }
  // On this path ml_dsa_65_b64 stays unset, so the callers sign with the classical half alone. It
  // needs classical_signer to be present.
  try {
    identity.key_id = federation_key_id_of(services);
  } catch (const records::EngineSignError& e) {
    throw FederationError::backend(std::string(step) + " derive key_id: " + e.what());
  }
  try {
    identity.ed25519_b64 = base::base64_encode(services.classical_signer->public_key());
  } catch (const keyring::KeyringError& e) {
    throw FederationError::backend(std::string(step) + " signer public_key: " + e.what());
  }
  return identity;
}

// The registration proof over one envelope.
struct Proof {
  // Hex SHA-256 of the canonical envelope, 64 characters. The signatures are made over the
  // canonical bytes themselves, not over this hash.
  std::string original_content_hash;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
  base::Instant signed_at;
};

// Hashes and signs canonical bytes: hybrid when the row carries a post-quantum key, the
// classical half alone otherwise (the row then has no post-quantum key either, so nothing is
// dropped that a verifier would ask for).
Proof sign_registration(const EngineServices& services, const std::string& canonical, bool hybrid,
                        std::string_view step) {
  Proof proof;
  proof.original_content_hash = base::hex_encode(crypto::sha256(bytes_of(canonical)));
  // The clock is read once per proof, so every timestamp later copied from it into the row agrees
  // to the microsecond.
  proof.signed_at = to_micros(services.clock());
  if (hybrid) {
    try {
      // One call yields both halves over the same bytes, and a failure throws before either is
      // stored in the proof.
      const records::HybridSignature signature = sign_hybrid(services, bytes_of(canonical));
      proof.scrub_signature_classical = base::base64_encode(signature.classical.signature);
      proof.scrub_signature_pqc = base::base64_encode(signature.pqc.signature);
    } catch (const records::EngineSignError& e) {
      throw FederationError::backend(std::string(step) + " hybrid sign: " + e.what());
    }
  } else {
    try {
      // Follows the same preference as self_identity, so the signature comes from the signer whose
      // public key is in the row. Changing one choice without the other would produce rows that
      // fail verification.
      if (services.local_signer) {
        const crypto::Ed25519Signature signature =
            services.local_signer->sign_classical(bytes_of(canonical));
        proof.scrub_signature_classical = base::base64_encode(signature);
      } else {
        proof.scrub_signature_classical =
            base::base64_encode(services.classical_signer->sign(bytes_of(canonical)));
      }
    } catch (const keyring::KeyringError& e) {
      throw FederationError::backend(std::string(step) + " classical sign: " + e.what());
    } catch (const records::LocalSignerError& e) {
      throw FederationError::backend(std::string(step) + " classical sign: " + e.what());
    }
  }
  return proof;
}

// Replaces the whole proof on a row, whether new or loaded from the directory. The row's key_id
// must already be set, since it is copied from there.
void apply_proof(records::KeyRecord& row, const Proof& proof) {
  row.original_content_hash = proof.original_content_hash;
  row.scrub_signature_classical = proof.scrub_signature_classical;
  // Assigned even when empty, so a post-quantum signature left from an earlier proof cannot
  // survive beside a new classical one.
  row.scrub_signature_pqc = proof.scrub_signature_pqc;
  // Naming the row's own key as the scrub key marks it self-signed, which rebind_key_record
  // demands before it plans anything.
  row.scrub_key_id = row.key_id;
  row.scrub_timestamp = proof.signed_at;
  // A classical-only proof completes no post-quantum half; an earlier completion instant would
  // describe a signature that no longer stands.
  row.pqc_completed_at =
      proof.scrub_signature_pqc ? std::optional<base::Instant>(proof.signed_at) : std::nullopt;
  row.persist_row_hash.clear();  // the store computes it
}

}  // namespace

// Runs the federation's replacement rules for the offered record against the directory and
// translates the resulting step into the engine's own plan type. It decides only; nothing is
// written here.
KeyRecordPlan plan_key_record(const federation::FederationDirectory& directory,
                              const records::KeyRecord& offered) {
  namespace plan = federation::rules::key_plan;
  return std::visit(
      [](const auto& step) -> KeyRecordPlan {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, plan::Insert>) {
          return key_record_plan::Insert{};
        } else if constexpr (std::is_same_v<Step, plan::Upgrade>) {
          return key_record_plan::Upgrade{};
        } else if constexpr (std::is_same_v<Step, plan::Supersede>) {
          return key_record_plan::Supersede{};
        } else if constexpr (std::is_same_v<Step, plan::Rebind>) {
          return key_record_plan::Rebind{};
        } else if constexpr (std::is_same_v<Step, plan::Unchanged>) {
          return key_record_plan::Unchanged{};
        } else {
          // Steps without a branch above are returned as they are, which is how a refusal keeps
          // its reason. A new step type compiles here only if it converts to KeyRecordPlan;
          // otherwise it needs its own branch.
          return step;
        }
      },
      federation::rules::plan_key_record_replacement(directory, offered));
}

// Renders an outcome as canonical JSON, for example {"outcome":"unchanged"}; a refusal also
// carries a "reason" member.
std::string rebind_outcome_json(const RebindOutcome& outcome) {
  json::Object object;
  if (std::holds_alternative<records::Rebound>(outcome)) {
    object.push_back("outcome", json::Value("rebound"));
  } else if (std::holds_alternative<records::Unchanged>(outcome)) {
    object.push_back("outcome", json::Value("unchanged"));
  } else {
    const KeyApplyRefusal reason = std::get<records::Refused<KeyApplyRefusal>>(outcome).reason;
    object.push_back("outcome", json::Value("refused"));
    // The reason's word is found by scanning the codec's word table, so a refusal value missing
    // from that table would give an object without "reason".
    for (const auto& word : codecs::enum_words<KeyApplyRefusal>.words) {
      if (word.value == reason) object.push_back("reason", json::Value(word.word));
    }
  }
  return json::jcs_canonical_bytes(json::Value(std::move(object)));
}

// Builds, signs and stores a new row for this node and returns its key id. Errors from the signers
// surface as backend errors labelled with the step name.
std::string register_self_federation_key(const EngineServices& services,
                                         const SetNodeKeyId& set_node_key_id,
                                         const SelfKeyRegistration& registration) {
  constexpr std::string_view kStep = "register_self";
  SelfIdentity self = self_identity(services, kStep);
  // Called before anything is signed or stored, so the callback has already received the id if a
  // later step throws.
  set_node_key_id(self.key_id);
  const std::string& key_id = self.key_id;
  const std::string& ed25519_b64 = self.ed25519_b64;
  const std::optional<std::string>& ml_dsa_65_b64 = self.ml_dsa_65_b64;

  // The validity end is bound too: the directory's registration check refuses a row whose
  // envelope does not name the `valid_until` the row carries.
  json::Value envelope = registration.registration_envelope.value_or(json::Value(json::Object{}));
  // Must run before canonicalization: fields bound afterwards would be in the stored envelope but
  // not under its hash and signature.
  bind_registration_subject(envelope, key_id, registration.identity_type, ed25519_b64,
                            ml_dsa_65_b64, optional_subject_instant(registration.valid_until));

  std::string canonical;
  try {
    canonical = json::jcs_canonical_bytes(envelope);
  } catch (const json::JcsError& e) {
    // Reported as an invalid argument because the envelope's content comes from the caller; the
    // rebind path reports the same failure as a backend error, since there the envelope comes from
    // the store.
    throw FederationError::invalid_argument(std::string(kStep) + " canonicalize: " + e.what());
  }
  const Proof proof = sign_registration(services, canonical, ml_dsa_65_b64.has_value(), kStep);

  records::KeyRecord row;
  row.key_id = key_id;
  row.pubkey_ed25519_base64 = ed25519_b64;
  row.pubkey_ml_dsa_65_base64 = ml_dsa_65_b64;
  row.algorithm = "hybrid";
  row.identity_type = registration.identity_type;
  row.identity_ref = registration.identity_ref;
  // Validity starts at the signing instant, the same value apply_proof puts in scrub_timestamp.
  row.valid_from = proof.signed_at;
  row.valid_until = registration.valid_until;
  row.registration_envelope = std::move(envelope);
  row.roles = registration.roles;
  apply_proof(row, proof);

  services.directory->put_public_key(records::SignedKeyRecord{std::move(row)});
  // Still valid after the row was moved away, because key_id refers to self and the row held its
  // own copy.
  return key_id;
}

// Renews the proof on the node's stored row when its envelope no longer binds the record. An
// absent row, a different identity type or different keys are returned as refusals rather than
// thrown.
RebindOutcome rebind_self_federation_key(const EngineServices& services,
                                         const KeyRecordPlanner& plan,
                                         std::string_view identity_type) {
  constexpr std::string_view kStep = "rebind_self";
  const SelfIdentity self = self_identity(services, kStep);
  const std::string& key_id = self.key_id;

  std::optional<records::KeyRecord> stored = services.directory->lookup_public_key(key_id);
  if (!stored) return refused(KeyApplyRefusal::record_absent);
  if (stored->identity_type != identity_type) {
    return refused(KeyApplyRefusal::rebind_changes_record);
  }
  // An empty result means the envelope already binds the row, so the call ends without signing or
  // writing.
  if (!records::check_registration_envelope_binds(*stored)) return records::Unchanged{};

  const std::string& ed25519_b64 = self.ed25519_b64;
  const std::optional<std::string>& ml_dsa_65_b64 = self.ml_dsa_65_b64;
  // Both halves must match. A stored post-quantum key where the node now has none, or the reverse,
  // also counts as a swap, since an empty optional differs from a set one.
  if (stored->pubkey_ed25519_base64 != ed25519_b64 ||
      stored->pubkey_ml_dsa_65_base64 != ml_dsa_65_b64) {
    return refused(KeyApplyRefusal::pubkey_swap);
  }

  // Copied rather than moved, because the stored row is still read for valid_until and then
  // becomes the base of the new row.
  json::Value envelope = stored->registration_envelope;
  bind_registration_subject(envelope, key_id, identity_type, ed25519_b64, ml_dsa_65_b64,
                            optional_subject_instant(stored->valid_until));
  std::string canonical;
  try {
    canonical = json::jcs_canonical_bytes(envelope);
  } catch (const json::JcsError& e) {
    throw FederationError::backend(std::string(kStep) + " registration_envelope canonicalize: " +
                                   e.what());
  }
  const Proof proof = sign_registration(services, canonical, ml_dsa_65_b64.has_value(), kStep);

  // Roles, identity_ref, valid_from and the other fields carry over from the stored row; only the
  // envelope and the proof fields change.
  records::KeyRecord row = std::move(*stored);
  row.registration_envelope = std::move(envelope);
  apply_proof(row, proof);
  return rebind_key_record(services, plan, records::SignedKeyRecord{std::move(row)});
}

// Applies a self-signed record over one already held. The planner decides first, and the store is
// called only when the plan is a rebind.
RebindOutcome rebind_key_record(const EngineServices& services, const KeyRecordPlanner& plan,
                                const records::SignedKeyRecord& signed_record) {
  const records::KeyRecord& record = signed_record.record;
  if (record.key_id != record.scrub_key_id) return refused(KeyApplyRefusal::not_self_signed);

  const KeyRecordPlan decided = plan(*services.directory, record);
  if (const auto* refusal = std::get_if<records::Refused<KeyApplyRefusal>>(&decided)) {
    return *refusal;
  }
  // An insert plan means there is no row to rebind, and this path does not create one.
  if (std::holds_alternative<key_record_plan::Insert>(decided)) {
    return refused(KeyApplyRefusal::record_absent);
  }
  // Thrown rather than refused: these transitions belong to anchor-scrubbed records, and the check
  // above has admitted only self-signed ones.
  if (std::holds_alternative<key_record_plan::Upgrade>(decided) ||
      std::holds_alternative<key_record_plan::Supersede>(decided)) {
    throw FederationError::invalid_argument(
        "rebind_key_record: a self-signed record planned an anchor-scrub transition");
  }
  if (std::holds_alternative<key_record_plan::Unchanged>(decided)) return records::Unchanged{};

  try {
    const auto written = services.directory->store_rebound_key_record(record);
    // The store has the last word: an answer other than Rebound is reported as Unchanged, even
    // though the plan called for a write.
    if (std::holds_alternative<records::Rebound>(written)) return records::Rebound{};
    return records::Unchanged{};
  } catch (const FederationError& e) {
    // Only a conflict becomes an outcome the caller can handle; other store errors propagate
    // unchanged.
    if (e.kind() == FederationError::Kind::Conflict) {
      return refused(KeyApplyRefusal::store_conflict);
    }
    throw;
  }
}

}  // namespace fenra::engine
