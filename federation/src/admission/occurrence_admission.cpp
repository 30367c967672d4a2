/*
 * Decides whether a signed identity occurrence may be admitted by holding its typed fields to the
 * envelope that was signed. The entry point sends an envelope with a non-null
 * transport_destination down the key-exchange path and handles a content-only one, which must
 * carry encryption_pubkeys, itself. Both paths compare typed values with signed ones, verify the
 * signature against the attester's key record, and then check that the signer may act for the
 * identity. Nothing is stored: a normal return means admission, and refusals are exceptions.
 */
#include "fenra/federation/admission/occurrence_admission.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "admission/principal.hpp"
#include "admission/signed_envelope_fields.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/threshold_member.hpp"
#include "fenra/verify/transport_binding.hpp"

namespace fenra::federation::admission {

namespace {

namespace json = base::json;
using records::FederationError;

// Five minutes; an assertion dated exactly this far ahead still passes.
constexpr std::int64_t kFutureSkewSeconds = 300;

// Handed to the shared envelope helpers so that their refusals name this kind of envelope.
constexpr std::string_view kKind = "identity_occurrence";

FederationError missing(std::string_view name) { return envelope_missing_text(kKind, name); }
FederationError diverges(std::string_view field) { return envelope_diverges(kKind, field); }
const std::string& required_text(const json::Object& envelope, std::string_view name) {
  return envelope_required_text(envelope, kKind, name);
}

// A signer may write an optional member as null or leave it out, with the same result.
bool absent_or_null(const json::Value* value) { return value == nullptr || value->is_null(); }

// Integer division cuts the nanoseconds instead of rounding them: 2 s and 123999999 ns give 2123.
std::int64_t millis_of(base::Instant instant) {
  return instant.seconds * 1000 + static_cast<std::int64_t>(instant.nanos / 1'000'000);
}

// The envelope names the typed instant when both come to the same whole millisecond (the
// envelope's finer digits are cut) and the typed one has nothing below a millisecond.
bool same_instant(const std::string& text, base::Instant typed) {
  // The millisecond comparison below cannot see finer digits, so a typed instant that has them is
  // refused first. Signed text ending in .1239 seconds matches typed nanos of 123000000, but typed
  // nanos of 123900000 fail here.
  if (typed.nanos % 1'000'000 != 0) return false;
  try {
    return millis_of(base::parse_rfc3339(text)) == millis_of(typed);
  } catch (const base::InstantParseError&) {
    // Unreadable text counts as a different instant, so the caller reports a divergence and not a
    // parse error.
    return false;
  }
}

// Seconds are compared first and nanoseconds break a tie. With now at 1000 s and 5 ns, an
// assertion at 1300 s and 5 ns passes and one at 1300 s and 6 ns is refused. There is no lower
// bound on past instants.
void refuse_future_dated(base::Instant asserted_at, base::Instant now) {
  const base::Instant limit{now.seconds + kFutureSkewSeconds, now.nanos};
  if (asserted_at.seconds > limit.seconds ||
      (asserted_at.seconds == limit.seconds && asserted_at.nanos > limit.nanos)) {
    throw FederationError(records::federation_error::ClockSkewViolation{
        base::format_rfc3339(asserted_at), base::format_rfc3339(now)});
  }
}

// Either the identity type or a claimed role is enough. The answer makes check_signer_acts_for
// judge the signer by ownership instead of by occurrence.
bool is_node_key(const records::KeyRecord& record) {
  return record.identity_type == "node" || records::key_claims_role(record, "node");
}

// The device class and the assertion instant the store keeps and orders by: both shapes must
// sign them, so neither rides along as an unsigned typed column (the assertion instant is also
// held to the future-dating tolerance).
void bind_class_and_assertion(const json::Object& envelope,
                              const records::IdentityOccurrence& typed, base::Instant now) {
  if (required_text(envelope, "device_class") != typed.device_class) {
    throw diverges("device_class");
  }
  if (!same_instant(required_text(envelope, "asserted_at"), typed.asserted_at)) {
    throw diverges("asserted_at");
  }
  // The typed instant has just been matched to the signed one, so testing it here also limits what
  // was signed.
  refuse_future_dated(typed.asserted_at, now);
}

// The optional members both shapes bind: a non-null envelope value requires the same typed
// value, an absent or null one requires none, so no typed validity or attestation rides along
// unsigned.
void bind_optional_members(const json::Object& envelope, const records::IdentityOccurrence& typed) {
  // Compared as an instant, so two spellings of the same time agree. A value on one side alone is
  // a divergence, whichever side it is.
  const json::Value* valid_until = envelope.find("valid_until");
  if (absent_or_null(valid_until)) {
    if (typed.valid_until) throw diverges("valid_until");
  } else if (!typed.valid_until || !valid_until->is_string() ||
             !same_instant(valid_until->as_string(), *typed.valid_until)) {
    throw diverges("valid_until");
  }
  // Compared as exact text, unlike the instant above.
  const json::Value* attestation = envelope.find("hardware_attestation");
  if (absent_or_null(attestation)) {
    if (typed.hardware_attestation) throw diverges("hardware_attestation");
  } else if (!typed.hardware_attestation || !attestation->is_string() ||
             attestation->as_string() != *typed.hardware_attestation) {
    throw diverges("hardware_attestation");
  }
}

// An occurrence that names its Reticulum destination: the destination is bound to the attester
// by the transport-binding verification (both signature halves over the canonical envelope, the
// transport keys kept apart from the federation key, the destination hash recomputed from the
// keys, app name and aspects), not by the envelope comparison alone.
void admit_key_exchange_occurrence(const FederationDirectory& directory,
                                   const records::SignedIdentityOccurrence& offered,
                                   const json::Object& envelope, base::Instant now) {
  const records::IdentityOccurrence& typed = offered.identity_occurrence;
  // Relies on the caller having found a non-null transport_destination; without that check this
  // would dereference a null pointer.
  const json::Value& destination_value = *envelope.find("transport_destination");
  // A destination that is not an object is treated as lacking the name. The first call below then
  // throws, so the later search for aspects runs on an object.
  const auto destination_text = [&](std::string_view name) -> const std::string& {
    const json::Value* value =
        destination_value.is_object() ? destination_value.find(name) : nullptr;
    if (value == nullptr || !value->is_string()) throw missing(name);
    return value->as_string();
  };
  verify::ReticulumTransportDestination destination;
  destination.reticulum_x25519_pubkey = destination_text("reticulum_x25519_pubkey");
  destination.reticulum_ed25519_pubkey = destination_text("reticulum_ed25519_pubkey");
  destination.destination_hash = destination_text("destination_hash");
  destination.app_name = destination_text("app_name");
  // Aspects keep their signed order. A missing or non-array member leaves the list empty, and
  // entries that are not strings are skipped.
  if (const json::Value* aspects = destination_value.find("aspects");
      aspects != nullptr && aspects->is_array()) {
    for (const json::Value& aspect : aspects->as_array()) {
      if (aspect.is_string()) destination.aspects.push_back(aspect.as_string());
    }
  }

  // Stays empty when the envelope signs no pair. When it signs one, both halves must be strings,
  // so half a pair is refused.
  std::optional<verify::EncryptionPubkeys> pubkeys;
  if (const json::Value* pair = envelope.find("encryption_pubkeys"); !absent_or_null(pair)) {
    const auto pair_text = [&](std::string_view name) -> const std::string& {
      const json::Value* value = pair->is_object() ? pair->find(name) : nullptr;
      if (value == nullptr || !value->is_string()) throw missing(name);
      return value->as_string();
    };
    pubkeys = verify::EncryptionPubkeys{pair_text("x25519_base64"), pair_text("ml_kem_768_base64")};
  }

  // The signature covers the envelope and not the typed record, so the typed ids must equal the
  // signed ones before the record can rest on that signature.
  if (required_text(envelope, "identity_key_id") != typed.identity_key_id) {
    throw diverges("identity_key_id");
  }
  if (required_text(envelope, "occurrence_key_id") != typed.occurrence_key_id) {
    throw diverges("occurrence_key_id");
  }
  // The app name and aspects are not compared here: the destination hash the verification
  // recomputes from the signed ones decides them.
  const std::optional<records::OccurrenceTransportBinding>& binding = typed.transport_binding;
  // A typed record without a binding diverges too, since the envelope names a destination. The
  // values are compared as base64 text, so a different encoding of the same bytes would not match.
  if (!binding || binding->reticulum_x25519_pubkey_base64 != destination.reticulum_x25519_pubkey ||
      binding->reticulum_ed25519_pubkey_base64 != destination.reticulum_ed25519_pubkey ||
      binding->destination_hash_base64 != destination.destination_hash) {
    throw diverges("transport_destination");
  }
  // Either both sides hold the pair with equal halves or neither holds one; a typed pair that the
  // envelope does not sign is refused.
  const bool pubkeys_agree =
      pubkeys ? typed.encryption_pubkeys &&
                    typed.encryption_pubkeys->x25519_base64 == pubkeys->x25519_base64 &&
                    typed.encryption_pubkeys->ml_kem_768_base64 == pubkeys->ml_kem_768_base64
              : !typed.encryption_pubkeys;
  if (!pubkeys_agree) throw diverges("encryption_pubkeys");
  bind_class_and_assertion(envelope, typed, now);
  bind_optional_members(envelope, typed);

  const records::KeyRecord attester = envelope_attester(directory, kKind, offered.attesting_key_id);
  // Forming the canonical bytes first gives a canonicalizer failure its own refusal; the
  // verification below then canonicalizes the same envelope without fault.
  envelope_canonical(offered.signed_envelope, kKind);
  // The destination and the pubkeys are moved into the claim here, so the comparisons that use
  // them must stay above.
  verify::TransportBinding claimed;
  claimed.attesting_key_id = offered.attesting_key_id;
  claimed.transport_destination = std::move(destination);
  claimed.signature = offered.signature;
  claimed.encryption_pubkeys = std::move(pubkeys);
  claimed.signed_envelope = offered.signed_envelope;
  // The sole candidate holds the keys of the attester's record, so the transport keys named in the
  // offer cannot vouch for themselves.
  const std::vector<records::ThresholdMember> candidates{
      records::ThresholdMember{offered.attesting_key_id, std::nullopt,
                               attester.pubkey_ed25519_base64, attester.pubkey_ml_dsa_65_base64}};
  verify::TransportBindingCheck check;
  try {
    check = verify::verify_transport_binding(claimed, candidates);
  } catch (const base::Error& e) {
    throw FederationError::invalid_argument("signed identity_occurrence canonicalize: " +
                                            std::string(e.what()));
  }
  // A failed verification comes back as a verdict, while a thrown base::Error was turned into an
  // invalid-argument refusal above, so the two reach the caller as different errors.
  if (!check.verified) {
    throw FederationError::signature_invalid(
        "signed identity_occurrence for " + typed.occurrence_key_id +
        " not authentic: " + std::string(verify::verdict_name(check.verdict)));
  }
  // An authentic signature shows who signed, not for whom. This last step ties the signer to the
  // identity, and leaving it out would let a registered key attest occurrences of an unrelated
  // identity.
  check_signer_acts_for(directory, offered.attesting_key_id, typed.identity_key_id,
                        "identity_occurrence");
}

}  // namespace

// An identity signs for itself without a lookup. A registered node key is judged by its owner
// alone, even if it is also listed as an occurrence. Other signers, unregistered ones included,
// must be among the identity's active occurrences.
void check_signer_acts_for(const FederationDirectory& directory, std::string_view signer,
                           std::string_view identity_key_id, std::string_view label) {
  if (signer == identity_key_id) return;
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(signer);
  bool acts = false;
  if (record && is_node_key(*record)) {
    const std::optional<std::string> owner = owner_of(directory, signer);
    // A node with no recorded owner can act for no identity but itself.
    acts = owner && *owner == identity_key_id;
  } else {
    for (const records::IdentityOccurrence& live :
         directory.active_identity_occurrences_for(identity_key_id)) {
      if (live.occurrence_key_id == signer) acts = true;
    }
  }
  if (!acts) {
    throw FederationError::signature_invalid("signed " + std::string(label) + ": signer " +
                                             std::string(signer) + " is neither identity " +
                                             std::string(identity_key_id) +
                                             " nor an active occurrence of it, nor a node it owns");
  }
}

void admit_signed_identity_occurrence(const FederationDirectory& directory,
                                      const records::SignedIdentityOccurrence& offered,
                                      base::Instant now) {
  const records::IdentityOccurrence& typed = offered.identity_occurrence;
  // With no object to search, the refusal names identity_key_id, a member both paths require.
  if (!offered.signed_envelope.is_object()) throw missing("identity_key_id");
  const json::Object& envelope = offered.signed_envelope.as_object();

  // A null destination counts as none and leads to the content-only checks below.
  if (!absent_or_null(envelope.find("transport_destination"))) {
    admit_key_exchange_occurrence(directory, offered, envelope, now);
    return;
  }

  const json::Value* pubkeys = envelope.find("encryption_pubkeys");
  if (absent_or_null(pubkeys)) {
    throw FederationError::invalid_argument(
        "signed identity_occurrence must carry a transport_destination (occurrence-KEX #418) or "
        "encryption_pubkeys (content-only, FenraPersist#851)");
  }
  const json::Value* x25519 = pubkeys->is_object() ? pubkeys->find("x25519_base64") : nullptr;
  if (x25519 == nullptr || !x25519->is_string()) {
    throw diverges("encryption_pubkeys.x25519_base64");
  }
  // A value that is not an object has already been refused by the check above, so this search
  // needs no shape test.
  const json::Value* ml_kem = pubkeys->find("ml_kem_768_base64");
  if (ml_kem == nullptr || !ml_kem->is_string()) {
    throw diverges("encryption_pubkeys.ml_kem_768_base64");
  }

  if (required_text(envelope, "identity_key_id") != typed.identity_key_id) {
    throw diverges("identity_key_id");
  }
  if (required_text(envelope, "occurrence_key_id") != typed.occurrence_key_id) {
    throw diverges("occurrence_key_id");
  }
  // The signed text must name the same key the signature is checked against, so a signature cannot
  // be presented under a different attester id.
  if (required_text(envelope, "attesting_key_id") != offered.attesting_key_id) {
    throw diverges("attesting_key_id");
  }
  // A content-only envelope signs no destination, so a typed binding would be a field nobody
  // signed.
  if (typed.transport_binding) throw diverges("transport_destination");
  if (!typed.encryption_pubkeys || typed.encryption_pubkeys->x25519_base64 != x25519->as_string() ||
      typed.encryption_pubkeys->ml_kem_768_base64 != ml_kem->as_string()) {
    throw diverges("encryption_pubkeys");
  }
  bind_class_and_assertion(envelope, typed, now);
  bind_optional_members(envelope, typed);

  // signed_one_of_one takes this half as optional, so its absence is refused here, before the key
  // lookup and with a message of its own.
  if (!offered.signature.mldsa65_signature_base64) {
    throw FederationError::signature_invalid(
        "signed identity_occurrence for " + typed.occurrence_key_id +
        " carries no ML-DSA-65 signature; the plane is hybrid-only (VR 5.3.2.4.3.1)");
  }
  const records::KeyRecord attester = envelope_attester(directory, kKind, offered.attesting_key_id);
  // The bytes come from the whole envelope, so members that were not compared above are still
  // covered by the signature.
  const std::string canonical = envelope_canonical(offered.signed_envelope, kKind);
  const bool authentic = signed_one_of_one(canonical, offered.attesting_key_id, attester,
                                           offered.signature.ed25519_signature_base64,
                                           offered.signature.mldsa65_signature_base64);
  if (!authentic) {
    throw FederationError::signature_invalid(
        "signed identity_occurrence for " + typed.occurrence_key_id +
        " not authentic (hybrid 1-of-1 over JCS(envelope) failed against the pinned key of " +
        offered.attesting_key_id + ")");
  }
  check_signer_acts_for(directory, offered.attesting_key_id, typed.identity_key_id,
                        "identity_occurrence");
}

}  // namespace fenra::federation::admission
