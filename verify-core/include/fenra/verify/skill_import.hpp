#pragma once

// Skill import manifests: a steward's hybrid signature (Ed25519 over the signing digest, then
// ML-DSA-65 over the digest followed by the Ed25519 signature) on where an imported skill comes
// from, the SHA-256 of its own manifest, who signed, when, and what it declares. The signing
// digest is SHA-256 of JCS({domain "fenra.skill_import.v2", source, skill_manifest_sha256,
// signer_identity, import_timestamp, capability_declaration sorted, valid_until when present}).
// Pure; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::verify {

enum class SkillImportSource : std::uint8_t { Registry, Direct, Local };

struct ManifestSignature {
  std::string classical;  // base64 of the Ed25519 signature
  std::string classical_algorithm;
  std::string pqc;  // base64 of the ML-DSA-65 signature
  std::string pqc_algorithm;
  std::string key_id;
};

struct SkillImportManifest {
  std::string source;  // "registry:...", "direct:..." or "local:..."
  std::string skill_manifest_sha256;
  std::string signer_identity;
  std::string import_timestamp;  // YYYY-MM-DDTHH:MM:SS.mmmZ
  std::vector<std::string> capability_declaration;
  std::optional<std::string> valid_until;
  ManifestSignature signature;
};

// The kind named by the prefix of `source`; none for any other text.
std::optional<SkillImportSource> skill_import_source_of(std::string_view source) noexcept;
// "Registry", "Direct" or "Local".
std::string_view skill_import_source_word(SkillImportSource source) noexcept;

// The manifest read from its bytes and checked against the steward's key pair (Ed25519 32 bytes,
// ML-DSA-65 1952 bytes), the form of every member before the signatures. Throws VerifyCoreError
// (IntegrityError) naming the first failed check; valid_until is checked for form only.
SkillImportManifest verify_skill_import_manifest(std::span<const std::uint8_t> manifest_bytes,
                                                 std::span<const std::uint8_t, 32> ed25519_public,
                                                 std::span<const std::uint8_t, 1952> mldsa_public);

}  // namespace fenra::verify
