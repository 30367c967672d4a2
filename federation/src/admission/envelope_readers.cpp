/*
 * Reads single members out of signed JSON envelopes, turning malformed ones into refusals, and
 * checks a signature made by one signer. The optional readers answer an absent member with an
 * empty optional while the require functions throw, so the choice of reader decides whether a
 * member is mandatory. No state is kept between calls.
 */
#include "fenra/federation/admission/envelope_readers.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "admission/signed_envelope_fields.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::federation::admission {

namespace {

using records::FederationError;

// A non-object envelope reads the same as an object that lacks the name, so callers need no shape
// check of their own.
const base::json::Value* member_of(const base::json::Value& envelope, std::string_view name) {
  return envelope.is_object() ? envelope.find(name) : nullptr;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<std::string> optional_envelope_string(const base::json::Value& envelope,
                                                    std::string_view name) {
  const base::json::Value* value = member_of(envelope, name);
  // An explicit null counts as absent, but a value of another type, such as 7, throws, so a badly
  // typed member cannot pass for a missing one.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    throw FederationError::invalid_argument("signed transport_destination envelope `" +
                                            std::string(name) + "` must be a string");
  }
  return value->as_string();
}

std::string require_envelope_string(const base::json::Value& envelope, std::string_view name) {
  // The reader below takes an object, so any other shape is refused first, with the error used for
  // missing text.
  if (!envelope.is_object()) throw envelope_missing_text("identity_occurrence", name);
  return envelope_required_text(envelope.as_object(), "identity_occurrence", name);
}

base::Instant require_envelope_instant(const base::json::Value& envelope, std::string_view name) {
  constexpr std::string_view kKind = "identity_occurrence_revocation";
  if (!envelope.is_object()) throw envelope_missing_text(kKind, name);
  return envelope_instant_text(kKind, name,
                               envelope_required_text(envelope.as_object(), kKind, name));
}

base::Instant parse_envelope_instant(std::string_view name, const std::string& text) {
  return envelope_instant_text("transport_destination", name, text);
}

// An absent member gives an empty optional, while a present one, null included, must be a string
// of 64 lowercase hex digits. Uppercase is refused, which leaves one spelling per digest.
std::optional<std::array<std::uint8_t, 32>> moderation_subject_digest(
    const base::json::Value& envelope) {
  const base::json::Value* digest = member_of(envelope, "subject_sha256_ed25519_raw");
  if (digest == nullptr) return std::nullopt;
  std::string reason;
  if (!digest->is_string()) {
    reason = "not a string";
  } else if (const std::string& text = digest->as_string();
             text.size() == 64 && std::all_of(text.begin(), text.end(), is_lower_hex)) {
    // The length test above makes this exactly 32 bytes, two digits to a byte, so the copy fills
    // the array and cannot run past it.
    const std::vector<std::uint8_t> bytes = base::hex_decode(text);
    std::array<std::uint8_t, 32> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  } else {
    base::json::write_string(text, reason);
    reason += " is not a sha256_ed25519_raw digest (64 lowercase hex digits)";
  }
  throw FederationError::invalid_argument(
      "moderation_subject_digest_malformed: `subject_sha256_ed25519_raw` " +
      base::json::write_compact(*digest) + ": " + reason + " (FenraPersist#784)");
}

records::FederationError canonical_withdrawal_authority_refusal(std::string subject,
                                                                std::string reason) {
  return FederationError(
      FederationError::Payload(records::federation_error::CanonicalWithdrawalAuthorityInvalid{
          std::move(subject), std::move(reason)}));
}

// Runs a quorum of one: the sole member holds the registered keys, the sole signature bears the
// same key id, and the threshold is 1. A base::Error from the verifier becomes false, so the
// caller words the refusal; other exceptions pass through.
bool signed_one_of_one(const std::string& bytes, const std::string& key_id,
                       const records::KeyRecord& registered, const std::string& ed25519,
                       const std::optional<std::string>& mldsa65) {
  const std::vector<records::ThresholdMember> members{records::ThresholdMember{
      key_id, std::nullopt, registered.pubkey_ed25519_base64, registered.pubkey_ml_dsa_65_base64}};
  const std::vector<records::ThresholdSignature> signatures{
      records::ThresholdSignature{key_id, ed25519, mldsa65}};
  try {
    membership::verify_quorum_signatures(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), members,
        signatures, 1);
    return true;
  } catch (const base::Error&) {
    return false;
  }
}

}  // namespace fenra::federation::admission
