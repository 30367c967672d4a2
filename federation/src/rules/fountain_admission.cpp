/*
 * Admits a fountain manifest together with the symbols supplied for it, or throws a
 * `FountainAdmitError` at the first failed check; a normal return means admission. The manifest
 * comes first: its Ed25519 key, version, second signature, signing bytes and the hybrid
 * verification. Only then are the hash count and each symbol checked, so symbol bytes are compared
 * with hashes from a manifest whose signatures have passed. An empty symbol span admits the
 * manifest alone.
 */
#include "fenra/federation/rules/fountain_admission.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/codecs/fountain_manifest.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::federation::rules {

namespace {

// `token()` indexes this array with the numeric value of the kind, so the entries must stay in the
// order of the `Kind` enumerators, and a new kind needs its entry at the matching place.
constexpr std::array<std::string_view, 9> kTokens = {
    "fountain_admit_hybrid_required",     "fountain_admit_hybrid_verify",
    "fountain_admit_canonicalization",    "fountain_admit_unsupported_version",
    "fountain_admit_symbol_hashes_len",   "fountain_admit_symbol_id_range",
    "fountain_admit_duplicate_symbol_id", "fountain_admit_symbol_content_id",
    "fountain_admit_symbol_hash",
};

// The envelope must be an object, which callers establish first. The returned view points into the
// envelope's own string and must not outlive it.
std::optional<std::string_view> text_member(const base::json::Value& envelope,
                                            std::string_view key) {
  const base::json::Value* member = envelope.as_object().find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string());
}

}  // namespace

FountainAdmitError FountainAdmitError::hybrid_required() {
  return {Kind::HybridRequired,
          "fountain manifest classical-only / hybrid-pending rejected (Strict) — #225 hard cut"};
}
FountainAdmitError FountainAdmitError::hybrid_verify(std::string_view detail) {
  return {Kind::HybridVerify, "fountain manifest hybrid verify failed: " + std::string(detail)};
}
FountainAdmitError FountainAdmitError::canonicalization(std::string_view detail) {
  return {Kind::Canonicalization,
          "fountain manifest canonicalization failed: " + std::string(detail)};
}
FountainAdmitError FountainAdmitError::unsupported_version(std::uint16_t got) {
  return {Kind::UnsupportedVersion, "unsupported fountain manifest_version " + std::to_string(got) +
                                        " (this build supports " +
                                        std::to_string(kFountainManifestVersion) + ")"};
}
FountainAdmitError FountainAdmitError::symbol_hashes_len(std::size_t len, std::uint64_t total) {
  return {Kind::SymbolHashesLen, "symbol_hashes len " + std::to_string(len) +
                                     " != n_source + k_repair (" + std::to_string(total) + ")"};
}
FountainAdmitError FountainAdmitError::symbol_id_range(std::uint32_t symbol_id,
                                                       std::uint64_t total) {
  return {Kind::SymbolIdRange, "symbol_id " + std::to_string(symbol_id) + " out of range (total " +
                                   std::to_string(total) + ")"};
}
FountainAdmitError FountainAdmitError::duplicate_symbol_id(std::uint32_t symbol_id) {
  return {Kind::DuplicateSymbolId,
          "duplicate symbol_id " + std::to_string(symbol_id) + " in the provided set"};
}
FountainAdmitError FountainAdmitError::symbol_content_id(std::string_view symbol,
                                                         std::string_view manifest) {
  return {Kind::SymbolContentId, "symbol content_id " + std::string(symbol) +
                                     " != manifest content_id " + std::string(manifest)};
}
FountainAdmitError FountainAdmitError::symbol_hash(std::uint32_t symbol_id,
                                                   std::string_view computed,
                                                   std::string_view signed_hash) {
  return {Kind::SymbolHash, "symbol " + std::to_string(symbol_id) + " sha256 " +
                                std::string(computed) + " != signed hash " +
                                std::string(signed_hash)};
}

std::string_view FountainAdmitError::token() const noexcept {
  return kTokens[static_cast<std::size_t>(kind_)];
}

void admit_fountain_manifest(const records::FountainManifestV1& manifest,
                             std::span<const records::FountainSymbolV1> symbols) {
  const base::json::Value& envelope = manifest.envelope;
  // The object test guards `text_member`; an envelope of another type ends in the same missing-key
  // error as an object without the key.
  const std::optional<std::string_view> ed25519_key =
      envelope.is_object() ? text_member(envelope, "pubkey_ed25519") : std::nullopt;
  if (!ed25519_key) {
    throw FountainAdmitError::hybrid_verify("manifest envelope missing pubkey_ed25519");
  }
  // The envelope is known to be an object here, because a key was found in it. A missing ML-DSA
  // key is not refused at this point but handed to the verifier as none.
  const std::optional<std::string_view> ml_dsa_key = text_member(envelope, "pubkey_ml_dsa_65");

  // Checked before the signing bytes are built, so another version is reported as such and not as
  // a canonicalization or signature failure.
  if (manifest.manifest_version != kFountainManifestVersion) {
    throw FountainAdmitError::unsupported_version(manifest.manifest_version);
  }
  // An empty second signature gets the same error as the verifier's pending rejection below, so
  // callers see one kind for both.
  if (manifest.signature_ml_dsa_65.empty()) throw FountainAdmitError::hybrid_required();

  std::string signing_bytes;
  try {
    signing_bytes = codecs::fountain_manifest_signing_bytes(manifest);
  } catch (const base::Error& error) {
    throw FountainAdmitError::canonicalization(error.what());
  }
  // A view of the buffer of `signing_bytes`, which must stay alive and unchanged until
  // verification ends.
  const std::span<const std::uint8_t> message(
      reinterpret_cast<const std::uint8_t*>(signing_bytes.data()), signing_bytes.size());
  try {
    records::verify_hybrid_signature(message, manifest.signature,
                                     std::string_view(manifest.signature_ml_dsa_65), *ed25519_key,
                                     ml_dsa_key, records::HybridPolicy::strict(), std::nullopt);
  } catch (const records::HybridVerifyError& error) {
    // Only the pending rejection means that the hybrid signature is absent; the other verifier
    // errors mean that it failed and carry their code along.
    if (error.kind() == records::HybridVerifyError::Kind::HybridPendingRejected) {
      throw FountainAdmitError::hybrid_required();
    }
    throw FountainAdmitError::hybrid_verify(error.code());
  }

  // 64-bit: two u32 counts cannot overflow their sum.
  const std::uint64_t total =
      static_cast<std::uint64_t>(manifest.n_source) + static_cast<std::uint64_t>(manifest.k_repair);
  // Once this holds, each id below `total` has a hash: 10 source and 4 repair symbols need 14
  // entries, for ids 0 to 13.
  if (manifest.symbol_hashes.size() != total) {
    throw FountainAdmitError::symbol_hashes_len(manifest.symbol_hashes.size(), total);
  }

  // Lives for one call, so it finds repeats within `symbols` but not against symbols admitted
  // earlier.
  std::set<std::uint32_t> seen;
  for (const records::FountainSymbolV1& symbol : symbols) {
    if (symbol.content_id != manifest.content_id) {
      throw FountainAdmitError::symbol_content_id(symbol.content_id, manifest.content_id);
    }
    // Must come before the lookup in `symbol_hashes` below, which is not bounds-checked.
    if (symbol.symbol_id >= total) {
      throw FountainAdmitError::symbol_id_range(symbol.symbol_id, total);
    }
    if (!seen.insert(symbol.symbol_id).second) {
      throw FountainAdmitError::duplicate_symbol_id(symbol.symbol_id);
    }
    const std::string computed = base::hex_encode(crypto::sha256(symbol.symbol_bytes));
    const std::string& signed_hash = manifest.symbol_hashes[symbol.symbol_id];
    // A comparison of text, so the manifest's hash must use the same letter case as `hex_encode`
    // writes.
    if (computed != signed_hash) {
      throw FountainAdmitError::symbol_hash(symbol.symbol_id, computed, signed_hash);
    }
  }
}

}  // namespace fenra::federation::rules
