/*
 * Decides whether a key record may be registered and returns the outcome of its hybrid signature
 * check. Field checks run first, then the signed envelope is compared with the record's own
 * columns, then the canonical envelope is hashed, and last the signatures are verified over those
 * same canonical bytes. During registration, malformed input leaves as an invalid_argument
 * FederationError, while a failed binding, hash, signer lookup or signature leaves as
 * signature_invalid. The directory is asked for a key only when the record names a signer other
 * than itself.
 */
#include "fenra/records/key_registration.hpp"

#include <span>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/row_members.hpp"
#include "fenra/records/public_key_lookup.hpp"

namespace fenra::records {
namespace {

namespace json = base::json;

// The span borrows the characters of `text`, so it is valid only as long as the string behind it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The record's instant as the subject states it: RFC 3339 with a +00:00 offset.
std::string subject_instant(base::Instant instant) {
  // A text ending in "T03:04:05Z" leaves as "T03:04:05+00:00".
  std::string text = base::format_rfc3339(instant);
  text.pop_back();  // the writer always ends with 'Z'
  return text + "+00:00";
}

// Compares moments, not spellings: "T12:00:00+02:00" and "T10:00:00Z" on the same date are equal.
// A value that is not a string, or a text that does not parse, counts as different, so bad input
// cannot pass as a match.
bool same_instant_text(const json::Value& a, const json::Value& b) {
  if (!a.is_string() || !b.is_string()) return false;
  try {
    return base::parse_rfc3339(a.as_string()) == base::parse_rfc3339(b.as_string());
  } catch (const base::InstantParseError&) {
    return false;
  }
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte character
    // adds one. The text is not validated.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The first `n` code points of `text`.
std::string_view leading(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of code point n + 1, so a multi-byte character is never split. For
      // "aéb" and n = 2, the 'b' at byte 3 is reached with `seen` at 2, and the first three bytes
      // are returned.
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace

// Up to 48 code points pass unchanged. A rendering of 49 becomes its first 44, an ellipsis, a
// quote in place of the closing one a cut JSON string loses, and " (49 chars)".
std::string clipped_rendering(std::string_view rendering) {
  constexpr std::size_t kShownChars = 48;
  constexpr std::size_t kCutChars = 44;
  const std::size_t chars = code_points(rendering);
  if (chars <= kShownChars) return std::string(rendering);
  return std::string(leading(rendering, kCutChars)) + "\u2026\" (" + std::to_string(chars) +
         " chars)";
}

// Walks the fields derived from the record's columns and looks each one up in the envelope. An
// empty result means they all agree; otherwise the text explains the first mismatch. Members that
// only the envelope has are not examined.
std::optional<std::string> check_registration_envelope_binds(const KeyRecord& record) {
  // Ascending name order: a refusal names the first failing field in this order.
  const json::Object subject = registration_subject_binding(
      record.key_id, record.identity_type, record.pubkey_ed25519_base64,
      record.pubkey_ml_dsa_65_base64,
      record.valid_until ? std::optional<std::string>(subject_instant(*record.valid_until))
                         : std::nullopt);
  const json::Value& envelope = record.registration_envelope;
  for (const auto& [name, value] : subject) {
    // An envelope that is not an object names nothing.
    const json::Value* named = envelope.find(name);
    if (named == nullptr) {
      // A field the record leaves null may be absent from the envelope. If the envelope does give
      // it a value, the comparison below still refuses the record, so a signed expiry cannot be
      // dropped from the row.
      if (value.is_null()) continue;
      return "the signed registration_envelope for " + record.key_id + " does not bind " +
             std::string(name) +
             ". Every signature over this row is verified over those bytes ONLY, so an envelope "
             "that does not name its subject stands for ANY record it is pasted onto. REQUIRED, "
             "not check-if-present \u2014 an optional check is skippable by omission, which is "
             "the whole attack (FenraPersist#659)";
    }
    if (*named == value) continue;
    // Only valid_until may differ in spelling, since one moment can be written with several
    // offsets. The other fields must match exactly.
    if (name == "valid_until" && same_instant_text(*named, value)) continue;
    return "the signed registration_envelope binds " + std::string(name) + " = " +
           clipped_rendering(json::write_compact_sorted(*named)) + ", but this record carries " +
           clipped_rendering(json::write_compact_sorted(value)) + " (key_id " +
           record.key_id +
           "). Every signature over this row \u2014 the registration scrub and the accord "
           "co-scrub alike \u2014 is verified over those envelope bytes and NOTHING else, so "
           "honouring this would admit a subject the signers never named (FenraPersist#659)";
  }
  return std::nullopt;
}

// Called for its refusals alone: the decoded bytes are dropped, and the record keeps its base64
// text.
void decode_ed25519_pubkey(const KeyRecord& record) {
  std::vector<std::uint8_t> key;
  try {
    key = base::base64_decode(record.pubkey_ed25519_base64);
  } catch (const base::EncodingError& e) {
    throw FederationError::invalid_argument("pubkey_ed25519_base64 is not valid base64 (key_id " +
                                            record.key_id + "): " + e.what());
  }
  if (key.size() != 32) {
    throw FederationError::invalid_argument(
        "pubkey_ed25519_base64 must decode to a 32-byte Ed25519 key, got " +
        std::to_string(key.size()) + " bytes (key_id " + record.key_id +
        ") \u2014 a non-Ed25519 key (e.g. a 65-byte P-256 point) cannot be admitted to "
        "federation_keys");
  }
}

VerifyOutcome verify_key_registration(const PublicKeyLookup& directory, const KeyRecord& record) {
  if (record.algorithm != "hybrid") {
    throw FederationError::invalid_argument("algorithm must be 'hybrid' for registration (got '" +
                                            record.algorithm + "')");
  }
  if (record.key_id.empty()) {
    throw FederationError::invalid_argument("key_id must be non-empty for registration");
  }
  if (record.scrub_key_id.empty()) {
    throw FederationError::invalid_argument("scrub_key_id must be non-empty for registration");
  }
  // Runs ahead of the binding check, so a key of the wrong type is reported as a bad argument and
  // not as a signature failure.
  decode_ed25519_pubkey(record);
  if (auto reason = check_registration_envelope_binds(record)) {
    throw FederationError::signature_invalid("registration subject binding: " + *reason);
  }

  // Both the hash and the signature check read these bytes. Canonical form removes differences of
  // member order and spacing: {"b":1, "a":2} becomes {"a":2,"b":1}.
  std::string canonical;
  try {
    canonical = json::jcs_canonical_bytes(record.registration_envelope);
  } catch (const json::JcsError& e) {
    throw FederationError::invalid_argument(std::string("registration_envelope canonicalize: ") +
                                            e.what());
  }
  const std::string computed = base::hex_encode(crypto::sha256(bytes_of(canonical)));
  // Compared as text, so the declared hash must use the spelling hex_encode produces, letter case
  // included.
  if (computed != record.original_content_hash) {
    throw FederationError::signature_invalid(
        "registration original_content_hash mismatch: envelope canonicalizes to " + computed +
        ", record declares " + record.original_content_hash);
  }

  // A self-signed record verifies with its own keys; any other signer must already be known.
  std::string signer_ed25519;
  std::optional<std::string> signer_ml_dsa;
  if (record.scrub_key_id == record.key_id) {
    signer_ed25519 = record.pubkey_ed25519_base64;
    signer_ml_dsa = record.pubkey_ml_dsa_65_base64;
  } else {
    std::optional<KeyRecord> signer = directory.lookup_public_key(record.scrub_key_id);
    if (!signer) {
      throw FederationError::signature_invalid(
          "registration signer (scrub_key_id=" + record.scrub_key_id + ") is not registered");
    }
    signer_ed25519 = std::move(signer->pubkey_ed25519_base64);
    signer_ml_dsa = std::move(signer->pubkey_ml_dsa_65_base64);
  }

  // These views borrow from the record and from signer_ml_dsa, which both outlive the call below.
  // A missing signature or key is passed on as absent, and the strict policy judges it.
  std::optional<std::string_view> pqc_sig;
  if (record.scrub_signature_pqc) pqc_sig = *record.scrub_signature_pqc;
  std::optional<std::string_view> pqc_key;
  if (signer_ml_dsa) pqc_key = *signer_ml_dsa;
  try {
    return verify_hybrid_signature(bytes_of(canonical), record.scrub_signature_classical, pqc_sig,
                                   signer_ed25519, pqc_key, HybridPolicy::strict(), std::nullopt);
  } catch (const HybridVerifyError& e) {
    throw FederationError::signature_invalid(
        "registration hybrid-verify: " + std::string(e.what()) + " (" + std::string(e.code()) +
        ")");
  }
}

// Hashes the 32 decoded bytes and not the base64 text, so the digest depends on the key alone. The
// error's Kind lets a caller tell bad base64 from a wrong length.
std::array<std::uint8_t, 32> ed25519_pubkey_sha256(std::string_view pubkey_b64) {
  std::vector<std::uint8_t> key;
  try {
    key = base::base64_decode(pubkey_b64);
  } catch (const base::EncodingError& e) {
    throw Ed25519PubkeyError(Ed25519PubkeyError::Kind::NotBase64,
                             std::string("ed25519 pubkey is not base64: ") + e.what());
  }
  if (key.size() != 32) {
    throw Ed25519PubkeyError(Ed25519PubkeyError::Kind::WrongLength,
                             "ed25519 pubkey is " + std::to_string(key.size()) + " bytes, not 32");
  }
  return crypto::sha256(key);
}

}  // namespace fenra::records
