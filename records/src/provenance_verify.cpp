/*
 * Checks that a key's provenance chain leads, signature by signature, to a self-signed link whose
 * Ed25519 key the caller has pinned. Links run from the queried key to the root: link i is signed
 * by link i + 1, and the last one by itself. verify_provenance first checks the chain as a whole,
 * then the subject binding, position and signatures of each link, and finally the pin. Returning
 * normally means success. Failures found by these checks throw a ProvenanceError, and when several
 * apply the order of the checks decides which is reported.
 */
#include "fenra/records/provenance_verify.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/hybrid_pair.hpp"
#include "fenra/records/subject_binding.hpp"

namespace fenra::records {

namespace json = base::json;
using Kind = ProvenanceError::Kind;

namespace {

// Borrows the characters without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Turns the decoding exception into nullopt, because only the caller knows which field and which
// link the error should name.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  try {
    return base::base64_decode(text);
  } catch (const base::EncodingError&) {
    return std::nullopt;
  }
}

// Folds only A to Z, independent of the locale. The sizes are compared first, so std::equal does
// not read past the end of b.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The envelope must name the link's own key fields: every projected member present with an
// equal value, a projected null (no post-quantum key) also satisfied by absence.
void check_link_subject_binding(const ProvenanceLink& link) {
  // The signature covers the envelope, while later steps read the key id, identity type and public
  // keys from the link's own fields. Requiring the two to agree is what extends the signature to
  // those fields.
  const ProjectedMember projection[] = {
      {"key_id", json::Value(link.key_id)},
      {"identity_type", json::Value(link.identity_type)},
      {"pubkey_ed25519_base64", json::Value(link.pubkey_ed25519_base64)},
      {"pubkey_ml_dsa_65_base64", link.pubkey_ml_dsa_65_base64
                                      ? json::Value(*link.pubkey_ml_dsa_65_base64)
                                      : json::Value(nullptr)},
  };
  try {
    check_subject_binding(link.registration_envelope, projection, "provenance link");
  } catch (const SubjectBindingError& error) {
    throw ProvenanceError(Kind::LinkSubjectBinding, link.key_id,
                          "link " + link.key_id + ": " + error.what());
  }
}

// In a chain of three links, index 2 is the terminus and takes the first branch. Indexes 0 and 1
// must not be self-signed and must name the link after them as their signer.
void check_position(const ProvenanceChain& chain, std::size_t i,
                    std::span<const std::string> roles) {
  const ProvenanceLink& link = chain.chain[i];
  if (i + 1 == chain.chain.size()) {
    // The flag is merely a statement in the data, so the signer's id must also equal the link's
    // own id. check_signatures then verifies the link against its own key.
    if (!link.is_self_signed || link.scrub_key_id != link.key_id) {
      throw ProvenanceError(Kind::TerminalNotSelfSigned, link.key_id,
                            "the terminal link is not a self-signed bootstrap");
    }
    // A role is demanded of the terminus alone; intermediate links may have other identity types.
    if (!identity_type_claims_any(link.identity_type, roles)) {
      throw ProvenanceError(Kind::TerminusRoleMissing, link.key_id,
                            "the terminal bootstrap's identity_type '" + link.identity_type +
                                "' carries no accepted terminus role (default: 'steward')");
    }
    return;
  }
  if (link.is_self_signed) {
    throw ProvenanceError(Kind::SelfSignedBeforeTerminus, link.key_id,
                          "self-signed link " + link.key_id + " appears before the terminus");
  }
  // In range, because the terminal link has already returned above.
  const ProvenanceLink& parent = chain.chain[i + 1];
  if (parent.key_id != link.scrub_key_id) {
    throw ProvenanceError(Kind::BrokenLink, link.key_id,
                          "broken provenance link at " + link.key_id +
                              ": chain order implies parent " + parent.key_id +
                              " but the link names " + link.scrub_key_id);
  }
}

// Verifies one link with its parent's keys, from the cheap checks to the costly ones: canonical
// form, content hash, classical signature, then the post-quantum one. For the terminus the caller
// passes the link itself as parent.
void check_signatures(const ProvenanceLink& link, const ProvenanceLink& parent,
                      bool classical_only_allowed) {
  const std::string& key = link.key_id;
  std::string canonical;
  try {
    canonical = json::jcs_canonicalize(link.registration_envelope);
  } catch (const json::JcsError&) {
    throw ProvenanceError(Kind::EnvelopeNotCanonical, key,
                          "link " + key + ": registration_envelope could not be JCS-canonicalized");
  }
  // Points into canonical, which therefore has to stay alive and unmodified until the last
  // verification below.
  const std::span<const std::uint8_t> message = bytes_of(canonical);
  // The recorded hash may use hex digits of either case. The signatures are checked over the
  // canonical bytes, not over this hash, so without the comparison the column could disagree with
  // the envelope unnoticed.
  if (!equal_ignoring_ascii_case(base::hex_encode(crypto::sha256(message)),
                                 link.original_content_hash)) {
    throw ProvenanceError(Kind::ContentHashMismatch, key,
                          "link " + key +
                              ": original_content_hash != sha256(jcs(registration_envelope)) "
                              "\u2014 hash column decoupled from the signed envelope");
  }
  // These helpers build the error and leave the throw to the caller. A bad signature is reported
  // under the link's id, a bad public key under the parent's, since that is where the key is
  // stored.
  auto signature_base64 = [&] {
    return ProvenanceError(Kind::ScrubSignatureBase64, key,
                           "link " + key + ": scrub-signature base64 decode failed");
  };
  auto public_key_base64 = [&] {
    return ProvenanceError(Kind::PublicKeyBase64, parent.key_id,
                           "link " + parent.key_id + ": public-key base64 decode failed");
  };
  auto did_not_verify = [&](std::string_view half) {
    return ProvenanceError(
        Kind::ScrubSignatureInvalid, key,
        "link " + key + ": " + std::string(half) + " scrub-signature did not verify");
  };

  // The classical half is required in all cases; a post-quantum signature does not replace it.
  const auto classical = decode(link.scrub_signature_classical);
  if (!classical) throw signature_base64();
  const auto parent_ed25519 = decode(parent.pubkey_ed25519_base64);
  if (!parent_ed25519) throw public_key_base64();
  if (!crypto::ed25519_verify(*parent_ed25519, message, *classical)) {
    throw did_not_verify("classical");
  }

  // The option only excuses a missing post-quantum signature. One that is present is still
  // verified below, even when classical-only links are allowed.
  if (!link.scrub_signature_pqc) {
    if (classical_only_allowed) return;
    throw ProvenanceError(Kind::ClassicalOnlyLink, key,
                          "provenance link " + key +
                              " is classical-only (hybrid-pending); not admissible at "
                              "federation-tier (RC7 \u00a710.1.5.1.1)");
  }
  const auto pqc = decode(*link.scrub_signature_pqc);
  if (!pqc) throw signature_base64();
  if (!parent.pubkey_ml_dsa_65_base64) {
    throw ProvenanceError(Kind::ParentWithoutMlDsa, parent.key_id,
                          "parent link " + parent.key_id +
                              " has no ML-DSA-65 key to verify a child's PQC scrub-signature");
  }
  const auto parent_mldsa = decode(*parent.pubkey_ml_dsa_65_base64);
  if (!parent_mldsa) throw public_key_base64();
  // Takes the classical signature along with the message, so the post-quantum half is checked
  // against this particular classical half and not on its own.
  if (!bound_post_quantum_half_verifies(message, *classical, *parent_mldsa, *pqc)) {
    throw did_not_verify("pqc");
  }
}

}  // namespace

// Treats identity_type as a comma-separated list and looks for an exact match with one of the
// roles. "user,steward" matches the role "steward", but "user, steward" does not, because the
// space stays part of the item. With no roles given the result is false.
bool identity_type_claims_any(std::string_view identity_type, std::span<const std::string> roles) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = identity_type.find(',', start);
    const std::string_view item = identity_type.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (std::find(roles.begin(), roles.end(), item) != roles.end()) return true;
    if (comma == std::string_view::npos) return false;
    // After a trailing comma start equals the length, which substr accepts; the last item is then
    // empty.
    start = comma + 1;
  }
}

void verify_provenance(const ProvenanceChain& chain,
                       std::span<const std::array<std::uint8_t, 32>> trusted_stewards,
                       bool classical_only_allowed, std::span<const std::string> terminus_roles) {
  const std::vector<ProvenanceLink>& links = chain.chain;
  // Must come first, since front() and back() below need at least one link.
  if (links.empty()) throw ProvenanceError(Kind::EmptyChain, {}, "provenance chain is empty");
  // Limits the number of signature verifications before the first of them runs. A chain of exactly
  // kMaxProvenanceDepth links is still accepted.
  if (links.size() > kMaxProvenanceDepth) {
    throw ProvenanceError(Kind::ChainTooDeep, {},
                          "provenance chain too deep: " + std::to_string(links.size()) + " > " +
                              std::to_string(kMaxProvenanceDepth));
  }
  // Ties the chain to the key that was asked about; otherwise a valid chain for another key would
  // pass.
  if (links.front().key_id != chain.key_id) {
    throw ProvenanceError(Kind::FirstKeyMismatch, {},
                          "chain[0].key_id does not match the queried key_id");
  }
  for (std::size_t i = 0; i < links.size(); ++i) {
    const ProvenanceLink& link = links[i];
    // The last link has no successor and stands in as its own parent, so its signature is verified
    // with its own key.
    const ProvenanceLink& parent = i + 1 < links.size() ? links[i + 1] : link;
    check_link_subject_binding(link);
    check_position(chain, i, terminus_roles);
    check_signatures(link, parent, classical_only_allowed);
  }
  // The loop has shown only that the chain is consistent with itself. Comparing the terminal key
  // with the pinned ones is what anchors it to something the caller chose.
  const ProvenanceLink& terminus = links.back();
  const auto root = decode(terminus.pubkey_ed25519_base64);
  if (!root) {
    throw ProvenanceError(Kind::PublicKeyBase64, terminus.key_id,
                          "link " + terminus.key_id + ": public-key base64 decode failed");
  }
  const bool pinned = std::any_of(
      trusted_stewards.begin(), trusted_stewards.end(), [&](const std::array<std::uint8_t, 32>& k) {
        // The four-iterator form also compares lengths, so a decoded key that is not 32 bytes long
        // matches no pin. An empty list of pins rejects the chain.
        return std::equal(k.begin(), k.end(), root->begin(), root->end());
      });
  if (!pinned) {
    throw ProvenanceError(
        Kind::RootNotPinned, terminus.key_id,
        "provenance chain roots at " + terminus.key_id + ", which is not a pinned trusted steward");
  }
}

}  // namespace fenra::records
