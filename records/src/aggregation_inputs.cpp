/*
 * Decides whether a signed aggregation record is refused, and rebuilds the exact bytes that its
 * signature pair covers. The check compares the stored commitment with the stated one, takes the
 * aggregator's keys from the envelope, decodes keys, signatures and commitments, and verifies the
 * pair over the rebuilt preimage. Two numeric gates follow, on numbers the signatures have by then
 * been shown to cover. The first failing step sets the refusal, and an empty result means
 * acceptance.
 */
#include "fenra/records/aggregation_inputs.hpp"

#include <algorithm>
#include <span>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/records/hybrid_pair.hpp"

namespace fenra::records {

namespace {

using Rejection = AggregationMetaRejection;
using Kind = AggregationMetaRejection::Kind;

constexpr std::string_view kBoundHybrid =
    "aggregation_meta §19.7.1 bound-hybrid verify failed (PQC-mandatory)";

// A missing ML-DSA key, an empty ML-DSA signature and a pair that does not verify all give this
// same refusal, so the caller cannot tell them apart by kind or text.
Rejection hybrid_required() { return {Kind::HybridRequired, std::string(kBoundHybrid)}; }

// Writes the most significant byte first: 258 becomes 00 00 01 02. The signed bytes depend on this
// order.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}
// The length prefix keeps neighbouring texts apart: "ab" then "c" and "a" then "bc" would
// otherwise give the same bytes.
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Folds ASCII letters only, independent of locale, so hex "AB" equals "ab". The size test must
// come first, since std::equal reads as many characters from b as a has.
bool equal_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// An envelope that is not an object, an absent key and a member that is not a string all answer
// none, so a caller handles them alike.
std::optional<std::string_view> text_member(const base::json::Value& envelope,
                                            std::string_view key) {
  if (!envelope.is_object()) return std::nullopt;
  const base::json::Value* member = envelope.as_object().find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string());
}

Rejection malformed(std::string_view what) {
  return {Kind::Invalid,
          "aggregation_meta verify: malformed verification input (" + std::string(what) + ")"};
}

}  // namespace

// Sets refusal only when it returns none, so a caller tests the result first and may reuse one
// refusal variable for several calls. Exactly 64 hex digits make the required 32 bytes.
std::optional<std::array<std::uint8_t, 32>> commitment(std::string_view hex, std::string_view name,
                                                       std::optional<Rejection>& refusal) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::hex_decode(hex);
  } catch (const base::Error&) {
    refusal = malformed(std::string(name) + " not hex");
    return std::nullopt;
  }
  if (bytes.size() != 32) {
    refusal = malformed(std::string(name) + " not 32 bytes");
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

AggregationMetaRejection member_commitment_mismatch() {
  return {Kind::MemberCommitment,
          "aggregation_meta verify: stored member_commitment != signed §19.7.1 commitment"};
}

// These tokens are separate from the message text, so a message can be reworded without changing
// them. A value outside the enum gets the hybrid token.
std::string_view aggregation_meta_rejection_token(AggregationMetaRejection::Kind kind) {
  switch (kind) {
    case Kind::HybridRequired:
      return "aggregation_meta_hybrid_required";
    case Kind::MissingPubkey:
      return "aggregation_meta_missing_pubkey";
    case Kind::Invalid:
      return "aggregation_meta_invalid";
    case Kind::MemberCommitment:
      return "aggregation_meta_member_commitment";
    case Kind::Dominated:
      return "aggregation_meta_dominated";
    case Kind::Multiplicity:
      return "aggregation_meta_multiplicity";
  }
  return "aggregation_meta_hybrid_required";
}

// Field order, widths and version conditions are part of what was signed: changing any of them
// makes existing signatures fail. The commitments go in as raw 32-byte values without a length
// prefix, because their size is fixed.
std::vector<std::uint8_t> aggregation_signing_preimage(
    const AggregationMetaVerifyInputsV1& inputs,
    const std::array<std::uint8_t, 32>& member_commitment,
    const std::array<std::uint8_t, 32>& mass_commitment) {
  // The domain tag, zero-padded to 16 bytes.
  constexpr std::string_view kDomain = "AGG-META-v1";
  std::vector<std::uint8_t> out(16, 0);
  std::copy(kDomain.begin(), kDomain.end(), out.begin());
  put_u32(out, inputs.version);
  put_text(out, inputs.content_id);
  put_text(out, inputs.corpus_kind);
  put_u32(out, inputs.tier);
  put_text(out, inputs.aggregation_algorithm_id);
  put_u32(out, inputs.source_count);
  out.insert(out.end(), member_commitment.begin(), member_commitment.end());
  put_text(out, inputs.noise_floor_descriptor);
  // Later versions append their fields at the end, so a version 1 preimage stops after the noise
  // floor descriptor and keeps its layout.
  if (inputs.version >= 2) put_u32(out, inputs.n_eff);
  if (inputs.version >= 3) {
    put_u32(out, inputs.max_source_multiplicity);
    out.insert(out.end(), mass_commitment.begin(), mass_commitment.end());
  }
  return out;
}

std::optional<AggregationMetaRejection> aggregation_inputs_refusal(
    const AggregationMetaVerifyInputsV1& inputs, std::string_view stored_member_commitment,
    const base::json::Value& envelope) {
  // The signature covers the commitment in the inputs, not the stored copy. Without this
  // comparison a stored value that differs from the signed one would pass.
  if (!equal_folded(stored_member_commitment, inputs.member_commitment_hex)) {
    return member_commitment_mismatch();
  }
  const std::optional<std::string_view> ed_key_b64 = text_member(envelope, "pubkey_ed25519");
  if (!ed_key_b64) {
    return Rejection{Kind::MissingPubkey,
                     "aggregation_meta verify: composite manifest envelope missing aggregator "
                     "pubkey_ed25519"};
  }
  const std::optional<std::string_view> ml_key_b64 = text_member(envelope, "pubkey_ml_dsa_65");
  if (!ml_key_b64) return hybrid_required();

  std::vector<std::uint8_t> ed_key, ml_key, ed_sig, ml_sig;
  const struct {
    std::string_view text;
    std::vector<std::uint8_t>* into;
    std::string_view name;
  } decodings[] = {{*ed_key_b64, &ed_key, "pubkey_ed25519 base64"},
                   {*ml_key_b64, &ml_key, "pubkey_ml_dsa_65 base64"},
                   {inputs.sig_ed25519_b64, &ed_sig, "sig_ed25519 base64"}};
  // Decoding follows the table order, so with several unreadable texts the refusal names the
  // first: Ed25519 key, ML-DSA key, then Ed25519 signature.
  for (const auto& d : decodings) {
    try {
      *d.into = base::base64_decode(d.text);
    } catch (const base::Error&) {
      return malformed(d.name);
    }
  }
  if (inputs.sig_ml_dsa_65_b64.empty()) return hybrid_required();
  try {
    ml_sig = base::base64_decode(inputs.sig_ml_dsa_65_b64);
  } catch (const base::Error&) {
    return malformed("sig_ml_dsa_65 base64");
  }
  std::optional<Rejection> refusal;
  const auto member = commitment(inputs.member_commitment_hex, "member_commitment_hex", refusal);
  if (!member) return refusal;
  // An empty mass commitment leaves 32 zero bytes, which enter the preimage from version 3 on. A
  // text that is present must decode even for an older version that does not sign it.
  std::array<std::uint8_t, 32> mass{};
  if (!inputs.mass_commitment_hex.empty()) {
    const auto decoded = commitment(inputs.mass_commitment_hex, "mass_commitment_hex", refusal);
    if (!decoded) return refusal;
    mass = *decoded;
  }

  const std::vector<std::uint8_t> message = aggregation_signing_preimage(inputs, *member, mass);
  if (check_hybrid_pair(message, ed_key, ed_sig, ml_key, ml_sig) != HybridPairCheck::Verified) {
    return hybrid_required();
  }

  // Both gates compare in 64 bits: source_count / 2 <= n_eff exactly, and
  // source_count >= 2 * max_source_multiplicity.
  const std::uint64_t sources = inputs.source_count;
  // With n_eff 5, a source_count of 10 passes and 11 is refused; dividing in integers would let 11
  // through, as 11 / 2 is 5. Zero sources need their own test, because 0 never exceeds twice
  // n_eff.
  if (inputs.version < 2 || sources < 1 || sources > 2 * std::uint64_t{inputs.n_eff}) {
    return Rejection{Kind::Dominated,
                     "aggregation_meta §19.7.1.2 dominance gate: effective source count below the "
                     "noise-floor ratio (n_eff too low, or a version-1 tier with no signed n_eff)"};
  }
  // Versions below 2 have already returned, so this stops version 2, whose signature does not
  // cover the multiplicity. From version 3 on, a multiplicity of 4 needs at least 8 sources.
  if (inputs.version == 2 || sources < 2 * std::uint64_t{inputs.max_source_multiplicity}) {
    return Rejection{
        Kind::Multiplicity,
        "aggregation_meta §19.7.1.3 multiplicity gate: content-similar cluster exceeds the "
        "corpus-pinned floor (max_source_multiplicity too high, or a pre-v3 tier with no "
        "signed multiplicity surface)"};
  }
  return std::nullopt;
}

}  // namespace fenra::records
