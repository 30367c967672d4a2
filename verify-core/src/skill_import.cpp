/*
 * Checks a signed skill import manifest and hands it back once its form and both signatures hold.
 * The bytes are parsed, the source prefix, hash text and timestamps are checked, and a digest is
 * rebuilt from the parsed fields. The Ed25519 signature is verified over that digest first, and
 * the ML-DSA-65 signature, which is bound to the classical one, follows if it passes. Refusals go
 * through one helper that throws an integrity error, so the checks read as a straight line with no
 * failure results to pass along.
 */
#include "fenra/verify/skill_import.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/records/hybrid_pair.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/verify/canonical_json.hpp"
#include "fenra/verify/error.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<verify::ManifestSignature> = table<verify::ManifestSignature>(
    "ManifestSignature", required("classical", &verify::ManifestSignature::classical),
    required("classical_algorithm", &verify::ManifestSignature::classical_algorithm),
    required("pqc", &verify::ManifestSignature::pqc),
    required("pqc_algorithm", &verify::ManifestSignature::pqc_algorithm),
    required("key_id", &verify::ManifestSignature::key_id));

// `valid_until` is the one member that may be absent; the later code tests it before each use.
template <>
inline constexpr auto fields<verify::SkillImportManifest> = table<verify::SkillImportManifest>(
    "SkillImportManifest", required("source", &verify::SkillImportManifest::source),
    required("skill_manifest_sha256", &verify::SkillImportManifest::skill_manifest_sha256),
    required("signer_identity", &verify::SkillImportManifest::signer_identity),
    required("import_timestamp", &verify::SkillImportManifest::import_timestamp),
    required("capability_declaration", &verify::SkillImportManifest::capability_declaration),
    optional_null("valid_until", &verify::SkillImportManifest::valid_until),
    required("signature", &verify::SkillImportManifest::signature));

}  // namespace fenra::codecs

namespace fenra::verify {

namespace {

namespace json = base::json;

// Part of the signed object, so signer and verifier must use the same text, and changing it
// invalidates existing signatures.
constexpr std::string_view kDomain = "fenra.skill_import.v2";
// The colon belongs to the prefix, so "registry" alone does not match. No entry is the start of
// another, so their order does not affect the result.
constexpr std::array<std::pair<std::string_view, SkillImportSource>, 3> kPrefixes = {{
    {"registry:", SkillImportSource::Registry},
    {"direct:", SkillImportSource::Direct},
    {"local:", SkillImportSource::Local},
}};

[[noreturn]] void refuse(std::string message) {
  throw VerifyCoreError::integrity(std::move(message));
}

// UTF-8 continuation bytes have the form 10xxxxxx. In the two bytes C3 A9 of "é", A9 & C0 gives
// 80, so the second one counts as a continuation.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `n` bytes of `value` for a message: the whole value when it is no longer, or when
// cutting there would split a character.
std::string_view head(std::string_view value, std::size_t n) {
  // The size test must come first, as it keeps `value[n]` in range. That byte is the first one to
  // be cut off; if it continues a character, the cut would split it.
  if (value.size() <= n || continuation(value[n])) return value;
  return value.substr(0, n);
}

// The character at byte `pos` for a message: its whole UTF-8 sequence, or the lone byte in hex
// when `pos` falls inside one.
std::string char_at(std::string_view value, std::size_t pos) {
  if (continuation(value[pos])) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(value[pos]);
    // The two halves of the byte pick the digits: 0xA9 gives index 10 and index 9, printed as
    // \xa9.
    return std::string("\\x") + kDigits[byte >> 4] + kDigits[byte & 0x0F];
  }
  std::size_t end = pos + 1;
  while (end < value.size() && continuation(value[end])) ++end;
  return std::string(value.substr(pos, end - pos));
}

// Demands exactly 64 lowercase hex characters. Uppercase is refused rather than folded, because
// the text itself goes into the signed digest.
void check_sha256_text(std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + ": \u00a70.6 violation \u2014 ";
  if (value.size() != 64) {
    refuse(prefix + "expected 64 hex chars, got " + std::to_string(value.size()) + " (" +
           std::string(head(value, 16)) + ")");
  }
  // An x would fail the character test anyway; testing the prefix first gives a clearer message
  // for a 64-byte text that starts with it.
  if (value.starts_with("0x") || value.starts_with("0X")) {
    refuse(prefix + "`0x` prefix not allowed in canonical hex");
  }
  const bool lower_hex = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!lower_hex) refuse(prefix + "non-lowercase-hex char in " + std::string(head(value, 16)));
}

// YYYY-MM-DDTHH:MM:SS.mmmZ, by form only: the fixed characters first, then the digit runs.
void check_canonical_timestamp(std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + ": \u00a70.5 violation \u2014 ";
  // Has to come first: the checks below index positions up to 23 directly.
  if (value.size() != 24) {
    refuse(prefix + "expected 24-char canonical form, got " + std::to_string(value.size()) +
           " (" + std::string(head(value, 24)) + ")");
  }
  static constexpr std::array<std::pair<std::size_t, char>, 7> kFixed = {
      {{4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'}, {16, ':'}, {19, '.'}, {23, 'Z'}}};
  // The fixed characters are tested from left to right, so the first wrong one is the one
  // reported.
  for (const auto& [pos, want] : kFixed) {
    if (value[pos] == want) continue;
    const std::string expected = want == '.'   ? "`.` (millisecond separator)"
                                 : want == 'Z' ? "`Z` (UTC suffix)"
                                               : "`" + std::string(1, want) + "`";
    refuse(prefix + "expected " + expected + " at position " + std::to_string(pos) + ", got " +
           char_at(value, pos));
  }
  // Position 23 is the Z already checked above, so the loop stops at 22. A text starting "2024-0a"
  // is refused with "non-digit at position 6".
  for (std::size_t pos = 0; pos < 23; ++pos) {
    const bool fixed = std::any_of(kFixed.begin(), kFixed.end(),
                                   [&](const auto& f) { return f.first == pos; });
    if (fixed || (value[pos] >= '0' && value[pos] <= '9')) continue;
    refuse(prefix + "non-digit at position " + std::to_string(pos) + " (" + char_at(value, pos) +
           ")");
  }
}

// Rebuilds the object the signer signed, the domain plus each manifest field except the signature,
// and hashes its canonical form. Adding, dropping or renaming a member here changes the digest and
// makes existing signatures fail.
std::array<std::uint8_t, 32> signing_digest(const SkillImportManifest& manifest) {
  std::vector<std::string> capabilities = manifest.capability_declaration;
  // Canonical JSON keeps array order, so the names are sorted first: ["write", "read"] and
  // ["read", "write"] give the same digest. Duplicates are kept and do change it. Sorting works on
  // a copy, leaving the returned manifest in its original order.
  std::sort(capabilities.begin(), capabilities.end());
  json::Array declared;
  declared.reserve(capabilities.size());
  for (std::string& capability : capabilities) declared.emplace_back(std::move(capability));
  json::Object object;
  object.push_back("domain", json::Value(kDomain));
  object.push_back("source", json::Value(manifest.source));
  object.push_back("skill_manifest_sha256", json::Value(manifest.skill_manifest_sha256));
  object.push_back("signer_identity", json::Value(manifest.signer_identity));
  object.push_back("import_timestamp", json::Value(manifest.import_timestamp));
  object.push_back("capability_declaration", json::Value(std::move(declared)));
  // An absent expiry is left out of the object, not written as null; the two would hash
  // differently.
  if (manifest.valid_until) object.push_back("valid_until", json::Value(*manifest.valid_until));
  const std::string canonical = jcs_canonicalize(json::Value(std::move(object)));
  return crypto::sha256(
      {reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()});
}

// Turns a decoding error into a refusal that names the half at fault, given in `which`.
std::vector<std::uint8_t> signature_bytes(std::string_view text, std::string_view which) {
  try {
    return base::base64_decode(text);
  } catch (const base::Error& error) {
    refuse("Invalid " + std::string(which) + " signature base64: " + error.what());
  }
}

}  // namespace

// The match is case-sensitive and looks at the start of the text alone; a source with no known
// prefix gives no value, which the verifier treats as a refusal.
std::optional<SkillImportSource> skill_import_source_of(std::string_view source) noexcept {
  for (const auto& [prefix, kind] : kPrefixes) {
    if (source.starts_with(prefix)) return kind;
  }
  return std::nullopt;
}

std::string_view skill_import_source_word(SkillImportSource source) noexcept {
  switch (source) {
    case SkillImportSource::Registry:
      return "Registry";
    case SkillImportSource::Direct:
      return "Direct";
    case SkillImportSource::Local:
      return "Local";
  }
  // Reached just for a value outside the three enumerators, so that the function still returns a
  // word.
  return "Local";
}

// Takes raw public keys whose lengths are fixed by the span types. The manifest is returned only
// after both signature halves verify; each failed check leaves by throwing.
SkillImportManifest verify_skill_import_manifest(std::span<const std::uint8_t> manifest_bytes,
                                                 std::span<const std::uint8_t, 32> ed25519_public,
                                                 std::span<const std::uint8_t, 1952> mldsa_public) {
  SkillImportManifest manifest;
  try {
    manifest = codecs::detail::read_document(
        std::string_view(reinterpret_cast<const char*>(manifest_bytes.data()),
                         manifest_bytes.size()),
        codecs::fields<SkillImportManifest>, true);
  } catch (const json::ParseError& error) {
    refuse(std::string("SkillImportManifest parse failed: ") + error.what());
  }
  if (!skill_import_source_of(manifest.source)) {
    refuse("SkillImportManifest source prefix not in {registry:,direct:,local:}: " +
           std::string(head(manifest.source, 32)));
  }
  check_sha256_text("skill_manifest_sha256", manifest.skill_manifest_sha256);
  check_canonical_timestamp("import_timestamp", manifest.import_timestamp);
  if (manifest.valid_until) check_canonical_timestamp("valid_until", *manifest.valid_until);

  // The digest comes from the parsed fields, not from `manifest_bytes`, so whitespace and member
  // order in the input do not affect the signatures.
  const std::array<std::uint8_t, 32> digest = signing_digest(manifest);
  const std::vector<std::uint8_t> classical = signature_bytes(manifest.signature.classical,
                                                              "classical");
  // Checking the decoded length here gives a message with both sizes before the verifier is
  // called.
  if (classical.size() != crypto::kEd25519SignatureBytes) {
    refuse("Ed25519 verification error: signature must be " +
           std::to_string(crypto::kEd25519SignatureBytes) + " bytes, got " +
           std::to_string(classical.size()));
  }
  bool verified = false;
  try {
    // A bad signature can show up as false or as a thrown `CryptoError`; both end in a refusal,
    // with different messages.
    verified = crypto::ed25519_verify_checked(ed25519_public, digest, classical);
  } catch (const crypto::CryptoError& error) {
    refuse(std::string("Ed25519 verification error: ") + error.what());
  }
  // The post-quantum text is not even decoded when the classical half fails, so a manifest with
  // two bad halves reports the general failure below.
  if (verified) {
    const std::vector<std::uint8_t> pqc = signature_bytes(manifest.signature.pqc, "PQC");
    if (pqc.size() != crypto::kMlDsa65SignatureBytes) {
      refuse("ML-DSA-65 verification error: signature must be " +
             std::to_string(crypto::kMlDsa65SignatureBytes) + " bytes, got " +
             std::to_string(pqc.size()));
    }
    // Takes the classical signature along with the digest, because the ML-DSA-65 half covers both.
    // A valid half taken from another pair does not verify here.
    verified = records::bound_post_quantum_half_verifies(digest, classical, mldsa_public, pqc);
  }
  if (!verified) refuse("SkillImportManifest hybrid signature verification failed");
  return manifest;
}

}  // namespace fenra::verify
