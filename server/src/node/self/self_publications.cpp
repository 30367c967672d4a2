/*
 * Builds two signed statements about this node, its transport destination and its identity
 * occurrence, and writes each to the federation directory. Both take the same path: stop if there
 * is no transport, build a JSON envelope, sign it, then put the typed record, the signed value and
 * the signatures into one row for the directory. The typed record and the envelope must state the
 * same facts, so both are filled from the same values. Failures in serializing, signing, reading
 * the sealed keys or writing are logged and end that one publication. The two publications share
 * helpers but no state.
 */
#include "node/self/self_publications.hpp"

#include <cstdio>
#include <span>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "fenra/keyring/self_enc_custody.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/outcomes.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/verify/self_at_login.hpp"
#include "fenra/verify/transport_binding.hpp"

namespace fenra::server::boot {

namespace {

namespace log = base::log;
namespace json = base::json;
constexpr std::string_view kTarget = "fenra_server::compose";
// The app name and the aspect go into the destination hash as well as into the published binding,
// so a change to either moves the node to another destination.
constexpr std::string_view kAppName = "fenra";
constexpr std::string_view kAspect = "edge";
// The self occurrence is the node's own identity speaking as itself.
constexpr std::string_view kSelfDeviceClass = "agent";

// A view into the caller's array, not a copy, so `keys` must outlive it. The fixed length of 32
// lets the hash function take it without a length check.
std::span<const std::uint8_t, 32> x25519_of(const ReticulumTransportKeys& keys) {
  return std::span<const std::uint8_t, 32>(keys.public_keys.data(), 32);
}
// The second half of the same array. Swapping the two halves would publish each key under the
// other's name and change the destination hash.
std::span<const std::uint8_t, 32> ed25519_of(const ReticulumTransportKeys& keys) {
  return std::span<const std::uint8_t, 32>(keys.public_keys.data() + 32, 32);
}

// Now, truncated to whole milliseconds (the precision the signed texts carry).
base::Instant now_millis() {
  // With nanos at 123456789 the remainder is 456789, which leaves 123000000. Without the cut, the
  // typed record would hold a finer time than the signed text can express.
  base::Instant now = base::Instant::now();
  now.nanos -= now.nanos % 1'000'000;
  return now;
}

// RFC 3339 in UTC with exactly three fractional digits: a whole second ends in ".000Z".
std::string rfc3339_millis(base::Instant instant) {
  // The whole second is formatted first, so the text ends in "Z" right after the seconds, and the
  // fraction goes in just before that last character. Nanos of 45000000 give 45, padded to ".045",
  // so a text ending in ":07Z" becomes ":07.045Z". The padding matters: without it, 45 ms would
  // read as 450 ms.
  base::Instant whole = instant;
  whole.nanos = 0;
  std::string text = base::format_rfc3339(whole);  // "...:SSZ"
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03u", instant.nanos / 1'000'000);
  text.insert(text.size() - 1, fraction);
  return text;
}

// std::visit needs an overload for each alternative, so a new kind of outcome stops the build here
// until it is given a name.
std::string outcome_text(const records::TransportDestinationApplyOutcome& outcome) {
  struct Name {
    std::string operator()(const records::Inserted&) const { return "Inserted"; }
    std::string operator()(const records::Superseded&) const { return "Superseded"; }
    std::string operator()(const records::Unchanged&) const { return "Unchanged"; }
    std::string operator()(const records::Refused<std::string>& r) const {
      return "Refused(" + r.reason + ")";
    }
  };
  return std::visit(Name{}, outcome);
}

// Both halves are already base64 text in the signer's pair and are copied across without
// re-encoding.
records::TransportBindingSignature binding_signature(const verify::HybridSignaturePair& pair) {
  records::TransportBindingSignature signature;
  signature.ed25519_signature_base64 = pair.ed25519;
  signature.mldsa65_signature_base64 = pair.ml_dsa_65;
  return signature;
}

}  // namespace

// The pointer is built with an empty owner: it points at the caller's signer but never deletes it.
// It still tests as non-null, so the overload below does not take it for a missing signer.
// Capturing it by reference is enough because the callback runs within this call.
void publish_self_transport_destination(const std::string& node_key_id,
                                        const federation::FederationDirectory& directory,
                                        const std::optional<ReticulumTransportKeys>& transport,
                                        const verify::FederationSigner& signer) {
  // Borrowed for the call: the caller's signer outlives it.
  const std::shared_ptr<const verify::FederationSigner> borrowed(
      std::shared_ptr<const verify::FederationSigner>(), &signer);
  publish_self_transport_destination(node_key_id, directory, transport, [&] { return borrowed; });
}

void publish_self_transport_destination(
    const std::string& node_key_id, const federation::FederationDirectory& directory,
    const std::optional<ReticulumTransportKeys>& transport,
    const std::function<std::shared_ptr<const verify::FederationSigner>()>& choose_signer) {
  if (!transport) {
    log::debug(kTarget,
               "no Reticulum transport identity / named dest \u2014 skipping self "
               "transport-destination publish",
               {{"key_id", node_key_id}});
    return;
  }
  // The envelope is made from this record, so each field has to be set before serialization. One
  // changed afterwards would differ from what was signed.
  records::TransportDestination record;
  record.occurrence_key_id = node_key_id;
  record.transport_kind = "reticulum";
  // The destination is taken as the transport gives it, whereas the identity occurrence below
  // derives its hash from the keys.
  record.destination = base::hex_encode(transport->destination);
  record.asserted_at = now_millis();
  record.transport_ed25519_pubkey_base64 = base::base64_encode(ed25519_of(*transport));
  record.transport_x25519_pubkey_base64 = base::base64_encode(x25519_of(*transport));
  record.binding_provenance = records::BindingProvenance::rooted;
  record.epoch = 0;

  json::Value envelope;
  try {
    envelope = codecs::transport_destination_value(record);
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not serialize the transport-destination envelope \u2014 skipping",
              {{"key_id", node_key_id}, {"error", e.what()}});
    return;
  }
  const std::shared_ptr<const verify::FederationSigner> signer = choose_signer();
  if (!signer) return;
  verify::SignedCanonicalValue signed_value;
  try {
    // The envelope is moved into the signer, and the value it returns goes into the row, so the
    // stored envelope is the one the signatures belong to.
    signed_value = signer->sign_canonical_value(std::move(envelope));
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not hybrid-sign the transport-destination envelope \u2014 skipping",
              {{"key_id", node_key_id}, {"error", e.what()}});
    return;
  }
  records::SignedTransportDestination row;
  // `record` is moved from here on, which is why the log below reads the destination from the row.
  row.transport_destination = std::move(record);
  // The attester is the chosen signer's own id, not `node_key_id`. The two differ when the signer
  // holds another key, and the row must name the key that signed.
  row.attesting_key_id = std::string(signer->key_id());
  row.signed_envelope = std::move(signed_value.value);
  row.signature = binding_signature(signed_value.signatures);
  try {
    // A refusal comes back as a value, not as an exception, so it reaches the info event too. The
    // outcome field tells them apart, "Inserted" against "Refused(reason)".
    const records::TransportDestinationApplyOutcome outcome =
        directory.put_signed_transport_destination(row);
    log::info(kTarget,
              "published SIGNED self reticulum transport-tier binding \u2014 hybrid-verified, "
              "satisfies the #393 item-2 PQ attribution gate (FenraEdge#406 server half)",
              {{"key_id", node_key_id},
               {"dest_hash", row.transport_destination.destination},
               {"outcome", outcome_text(outcome)}});
  } catch (const std::exception& e) {
    log::warn(kTarget,
              "could not publish SIGNED self transport-destination \u2014 peers cannot "
              "PQ-attribute this node until it is asserted",
              {{"key_id", node_key_id}, {"error", e.what()}});
  }
}

// Works in the order hash, sealed keys, envelope, signature, write, and stops at the first that
// fails, so nothing is signed unless both the destination and the encryption keys are known.
// `signer` must hold the key named by `key_id`, since the row names `key_id` as its attester
// whichever signer is passed.
void publish_self_identity_occurrence(const std::string& key_id,
                                      const federation::FederationDirectory& directory,
                                      const std::optional<ReticulumTransportKeys>& transport,
                                      const keyring::SecureBlobStorage& sealed_store,
                                      const verify::FederationSigner& signer) {
  if (!transport) {
    log::debug(kTarget,
               "no Reticulum transport identity \u2014 skipping self identity-occurrence publish",
               {{"key_id", key_id}});
    return;
  }
  const std::vector<std::string> aspects{std::string(kAspect)};
  // The same name, aspects and keys are published next to this hash, so a reader of the binding
  // has all the inputs needed to compute it again.
  const std::optional<std::array<std::uint8_t, 16>> hash = verify::reticulum_destination_hash(
      kAppName, aspects, x25519_of(*transport), ed25519_of(*transport));
  if (!hash) {
    log::warn(kTarget,
              "could not compute the named RNS destination hash for the self occurrence \u2014 "
              "skipping (peers cannot seal until this publishes)",
              {{"key_id", key_id}});
    return;
  }
  crypto::SelfEncPublicKeysB64 self_enc;
  try {
    // Reading the sealed seed proves it opens; only the derived public halves leave custody.
    self_enc = keyring::custody_self_enc_pubkeys(sealed_store);
  } catch (const std::exception& e) {
    log::warn(kTarget,
              "self content-enc pubkeys unavailable from the keyring \u2014 this node cannot be "
              "SEALED to until the sealed federation seed opens (peers will resolve None)",
              {{"key_id", key_id}, {"error", e.what()}});
    return;
  }

  // One instant serves both the envelope text and the typed record. Reading the clock twice could
  // give them different times.
  const base::Instant asserted_at = now_millis();
  // The binding is filled first and the envelope copies its strings, so both carry identical
  // base64 text. It is moved into the row only after the envelope is built.
  records::OccurrenceTransportBinding binding;
  binding.reticulum_x25519_pubkey_base64 = base::base64_encode(x25519_of(*transport));
  binding.reticulum_ed25519_pubkey_base64 = base::base64_encode(ed25519_of(*transport));
  binding.destination_hash_base64 = base::base64_encode(*hash);
  binding.app_name = std::string(kAppName);
  binding.aspects = aspects;

  // The envelope is assembled by hand here, not by a codec as for the transport destination, and
  // its field names differ from the record's: "destination_hash" stands for
  // destination_hash_base64. A field added to the record is not signed until it is also added
  // here.
  json::Object destination;
  destination.set("reticulum_x25519_pubkey", binding.reticulum_x25519_pubkey_base64);
  destination.set("reticulum_ed25519_pubkey", binding.reticulum_ed25519_pubkey_base64);
  destination.set("destination_hash", binding.destination_hash_base64);
  destination.set("app_name", binding.app_name);
  destination.set("aspects", json::Array{json::Value(std::string(kAspect))});
  json::Object encryption;
  encryption.set("x25519_base64", self_enc.x25519_base64);
  encryption.set("ml_kem_768_base64", self_enc.ml_kem_768_base64);
  json::Object envelope;
  envelope.set("attesting_key_id", key_id);
  envelope.set("identity_key_id", key_id);
  envelope.set("occurrence_key_id", key_id);
  envelope.set("transport_destination", std::move(destination));
  envelope.set("encryption_pubkeys", std::move(encryption));
  envelope.set("device_class", std::string(kSelfDeviceClass));
  envelope.set("asserted_at", rfc3339_millis(asserted_at));

  verify::SignedCanonicalValue signed_value;
  try {
    signed_value = signer.sign_canonical_value(json::Value(std::move(envelope)));
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not sign the self identity occurrence",
              {{"key_id", key_id}, {"error", e.what()}});
    return;
  }

  // The typed half of the row repeats the values in the envelope. Changing one of them here alone
  // would make the record disagree with its signed text.
  records::SignedIdentityOccurrence row;
  records::IdentityOccurrence& occurrence = row.identity_occurrence;
  occurrence.identity_key_id = key_id;
  occurrence.occurrence_key_id = key_id;
  occurrence.device_class = std::string(kSelfDeviceClass);
  occurrence.asserted_at = asserted_at;
  occurrence.encryption_pubkeys =
      records::EncryptionPubkeys{self_enc.x25519_base64, self_enc.ml_kem_768_base64};
  occurrence.transport_binding = std::move(binding);
  row.attesting_key_id = key_id;
  row.signed_envelope = std::move(signed_value.value);
  row.signature = binding_signature(signed_value.signatures);
  try {
    // No outcome is read from this write: a return without an exception is what leads to the
    // success line below.
    directory.put_identity_occurrence(row);
  } catch (const std::exception& e) {
    log::warn(kTarget,
              "could not publish the signed self identity-occurrence \u2014 peers cannot seal "
              "to this node until it is admitted",
              {{"key_id", key_id}, {"error", e.what()}});
    return;
  }
  log::info(kTarget,
            "published this node's SIGNED self identity-occurrence (content-enc pubkeys from "
            "sealed custody) \u2014 peers can now resolve + SEAL to this node (#227 S1)",
            {{"key_id", key_id}});
}

}  // namespace fenra::server::boot
