/*
 * Admits a signed touch claim when its typed record, its signed envelope and its signatures agree.
 * The typed fields are bound to the envelope first, so later steps may read the typed values and
 * still act on what was signed. The attester's signature is then checked over the envelope without
 * its co-signature set, and the same bytes go on to the co-signer count. The signer form picks the
 * last rule: authority over the target, independence from it, or independence plus co-signers.
 * Refusals are thrown and nothing is stored here. The clock check is a separate call that
 * admission does not make.
 */
#include "fenra/federation/admission/touch_claim_admission.hpp"

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admission/signed_envelope_fields.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/federation/admission/occurrence_admission.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/threshold_member.hpp"
#include "fenra/records/touch_claim.hpp"

namespace fenra::federation::admission {

namespace {

namespace json = base::json;
using records::FederationError;
using records::SignerForm;

constexpr std::string_view kKind = "touch_claim";
constexpr std::string_view kCosignatures = "touch_cosignatures";
// A co-signed touch needs this many counted co-signers beyond the attester; the claim carries
// no threshold of its own.
constexpr std::size_t kMinimumCosigners = 1;

const std::string& required_text(const json::Object& envelope, std::string_view name) {
  return envelope_required_text(envelope, kKind, name);
}

// Comparison is exact, with no trimming or case folding. Once this returns, the typed value and
// the signed one are interchangeable for the rest of admission.
void bind_text(const json::Object& envelope, std::string_view name, const std::string& typed) {
  if (required_text(envelope, name) != typed) throw envelope_diverges(kKind, name);
}

// The form a refusal text names a signer form by.
std::string_view display_name(SignerForm form) {
  switch (form) {
    case SignerForm::SelfTouch:
      return "SelfTouch";
    case SignerForm::WitnessTouch:
      return "WitnessTouch";
    case SignerForm::NOfMCosigned:
      return "NOfMCosigned";
  }
  // Reached only by a value outside the three enumerators; it keeps the function from running off
  // its end.
  return "SelfTouch";
}

// serde's wording for a value of the wrong type, without a position.
std::string unexpected(const json::Value& value) {
  // The caller has already let arrays through, so the fall-through at the end stands for an
  // object. Numbers are told apart by their written text: `10` reads as an integer, `1e1` as a
  // floating point although the value is equal.
  if (value.is_null()) return "null";
  if (value.is_bool()) return std::string("boolean `") + (value.as_bool() ? "true" : "false") + "`";
  if (value.is_number()) {
    const std::string& text = value.as_number().text;
    const bool integral = text.find_first_of(".eE") == std::string::npos;
    return std::string(integral ? "integer `" : "floating point `") + text + "`";
  }
  if (value.is_string()) {
    std::string quoted;
    json::write_string(value.as_string(), quoted);
    return "string " + quoted;
  }
  return "map";
}

// One malformed entry refuses the whole set instead of being dropped. An empty array passes here
// and is refused later, when the count comes out as zero.
std::vector<records::ThresholdSignature> read_cosignatures(const json::Value& value) {
  auto refuse = [](const std::string& text) {
    return FederationError::invalid_argument("signed touch_claim: `" + std::string(kCosignatures) +
                                             "` is not a threshold-signature array: " + text);
  };
  if (!value.is_array()) throw refuse("invalid type: " + unexpected(value) + ", expected a sequence");
  std::vector<records::ThresholdSignature> shares;
  for (const json::Value& entry : value.as_array()) {
    try {
      shares.push_back(codecs::read_threshold_signature(entry));
    } catch (const base::Error& e) {
      throw refuse(e.what());
    }
  }
  return shares;
}

// Expects the attester's own signature and its independence from the target to be settled already;
// `touch_bytes` must be the very bytes the attester's signature was checked over. For attester A
// and target T, shares [A, B, B] count one co-signer and pass, [A, A] count none and are refused,
// and [B, T] are refused although B was already counted.
void count_cosigners(const FederationDirectory& directory, const records::SignedTouchClaim& claim,
                     const json::Object& envelope, const std::string& touch_bytes) {
  const json::Value* set = envelope.find(kCosignatures);
  if (set == nullptr) {
    throw FederationError::signature_invalid(
        "signed touch_claim: signer_form NOfMCosigned requires a `" + std::string(kCosignatures) +
        "` co-signature set in the signed envelope");
  }
  const std::vector<records::ThresholdSignature> shares = read_cosignatures(*set);
  // Seeded with the attester, so its own share cannot stand in for an independent co-signer.
  std::set<std::string> counted{claim.attesting_key_id};
  std::size_t count = 0;
  for (const records::ThresholdSignature& share : shares) {
    // Tested before the duplicate check and whatever the count so far, so a share by the target is
    // fatal even in a set that already has enough co-signers.
    if (share.member_id == claim.target_key_id) {
      throw FederationError::signature_invalid("signed touch_claim: NOfMCosigned co-signer " +
                                               share.member_id +
                                               " is the touched target \u2014 independence required");
    }
    // The attester and a repeated member are not counted again, and not verified again.
    if (!counted.insert(share.member_id).second) continue;
    const std::optional<records::KeyRecord> record = directory.lookup_public_key(share.member_id);
    if (!record) {
      throw FederationError::signature_invalid("signed touch_claim: NOfMCosigner " +
                                               share.member_id +
                                               " is not a registered federation key");
    }
    // A share that fails throws instead of being skipped: extra shares cannot be padded with bad
    // ones, even after the minimum is reached.
    if (!signed_one_of_one(touch_bytes, share.member_id, *record, share.ed25519_signature_base64,
                           share.mldsa65_signature_base64)) {
      throw FederationError::signature_invalid("signed touch_claim: NOfMCosigner " +
                                               share.member_id +
                                               "'s signature is not authentic over the touch "
                                               "envelope");
    }
    ++count;
  }
  if (count < kMinimumCosigners) {
    throw FederationError::signature_invalid(
        "signed touch_claim: NOfMCosigned needs >= " + std::to_string(kMinimumCosigners) +
        " distinct valid co-signer(s) beyond the primary attester; got " + std::to_string(count));
  }
}

}  // namespace

// Turns the parser's own exception into a FederationError, so callers of admission have one error
// type to handle for a malformed instant.
base::Instant parse_envelope_fresh_as_of(std::string_view text) {
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError& e) {
    throw FederationError::invalid_argument(
        "signed touch_claim envelope `fresh_as_of` not RFC-3339: " + std::string(e.what()));
  }
}

// The order decides which refusal a claim with several defects gets: shape and field agreement
// first, then the attester's key and signature, then the rule of the signer form. Signature work
// is not spent on a claim whose fields already disagree.
void admit_touch_claim(const FederationDirectory& directory,
                       const records::SignedTouchClaim& claim) {
  // An envelope that is not an object has no fields, so it is reported as lacking the first one
  // read below.
  if (!claim.signed_envelope.is_object()) {
    throw envelope_missing_text(kKind, "target_key_id");
  }
  const json::Object& envelope = claim.signed_envelope.as_object();
  bind_text(envelope, "target_key_id", claim.target_key_id);
  bind_text(envelope, "target_kind", claim.target_kind);
  {
    // Compared as instants, not as text: 12:00:00Z and 13:00:00+01:00 on the same day agree.
    const base::Instant signed_at =
        parse_envelope_fresh_as_of(required_text(envelope, "fresh_as_of"));
    if (signed_at != claim.fresh_as_of) throw envelope_diverges(kKind, "fresh_as_of");
  }
  // The form must be a signed value because it selects the rule applied at the end; otherwise a
  // claim signed as one form could be judged as another.
  bind_text(envelope, "signer_form", std::string(records::signer_form_token(claim.signer_form)));
  bind_text(envelope, "attesting_key_id", claim.attesting_key_id);
  bind_text(envelope, "cohort_scope", claim.cohort_scope);
  // The result is discarded; the call stands here for its refusal.
  cohort_scope_or_refusal(claim.cohort_scope);

  const records::KeyRecord attester =
      envelope_attester(directory, kKind, claim.attesting_key_id);
  // The attester and every co-signer sign the envelope without its co-signature set.
  json::Object bare = envelope;
  // Erased from a copy, because the co-signer count still reads the set from the original
  // envelope. Leaving the set out of the signed bytes lets a share be added without invalidating
  // the signatures already made.
  bare.erase(kCosignatures);
  const std::string touch_bytes = envelope_canonical(json::Value(std::move(bare)), kKind);
  if (!signed_one_of_one(touch_bytes, claim.attesting_key_id, attester,
                         claim.signature.ed25519_signature_base64,
                         claim.signature.mldsa65_signature_base64)) {
    throw FederationError::signature_invalid(
        "signed touch_claim for (" + claim.target_key_id + ", " + claim.target_kind +
        ") not authentic (hybrid 1-of-1 over JCS(envelope) failed against the pinned key of " +
        claim.attesting_key_id + ")");
  }

  // Here the attester may be the target itself or a key that acts for it, so the independence rule
  // below must not run. A co-signature set in such an envelope is not read.
  if (claim.signer_form == SignerForm::SelfTouch) {
    check_signer_acts_for(directory, claim.attesting_key_id, claim.target_key_id, kKind);
    return;
  }
  // Holds for both remaining forms, and has to precede the co-signer count, which compares only
  // the shares with the target.
  if (claim.attesting_key_id == claim.target_key_id) {
    throw FederationError::signature_invalid(
        "signed touch_claim: signer_form " + std::string(display_name(claim.signer_form)) +
        " requires an attester independent of the touched target " + claim.target_key_id +
        " \u2014 a witness cannot be the thing it witnesses");
  }
  if (claim.signer_form == SignerForm::NOfMCosigned) {
    count_cosigners(directory, claim, envelope, touch_bytes);
  }
}

// Bounds the future side only: a claim older than `now` gives a negative difference and passes,
// however old. A lead exactly equal to the tolerance also passes. The text shows whole seconds,
// cut not rounded, so a lead of 90.9 s is reported as 90s.
void check_touch_claim_freshness(const records::SignedTouchClaim& claim, base::Instant now) {
  const __int128 ahead = claim.fresh_as_of.unix_nanos() - now.unix_nanos();
  // Widened before the multiplication, so the product is formed in 128 bits.
  constexpr __int128 kTolerance = static_cast<__int128>(kTouchClaimSkewSeconds) * 1'000'000'000;
  if (ahead <= kTolerance) return;
  throw FederationError::invalid_argument(
      "signed touch_claim: fresh_as_of " + message_instant(claim.fresh_as_of) + " is " +
      std::to_string(static_cast<std::int64_t>(ahead / 1'000'000'000)) + "s ahead of now (" +
      message_instant(now) + "), beyond the " + std::to_string(kTouchClaimSkewSeconds) +
      "s skew tolerance \u2014 a lying clock cannot jump the freshness floor into the future");
}

}  // namespace fenra::federation::admission
