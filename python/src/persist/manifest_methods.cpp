// Locale trees and skill import manifests: the arguments are read here (a refusal is a
// ValueError before any hashing), the hashing and the checks are the verification core's, and a
// check that fails is a RuntimeError carrying its reason, never a false answer.

#include "persist/manifest_methods.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/verify/error.hpp"
#include "fenra/verify/locale_tree.hpp"
#include "fenra/verify/skill_import.hpp"

namespace fenra::py::persist_engine {

namespace {

// For arguments that do not read, have the wrong length or hold a leaf that cannot be hashed; a
// check that fails on readable arguments goes through runtime_error instead. Callers tell the two
// cases apart by this kind.
engine::EngineError value_error(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

engine::EngineError runtime_error(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kEnvironment, std::move(text));
}

// Runs one reader over one argument and puts `what` directly in front of the reader's reason, so
// each label has to bring its own trailing colon and space. Only base::Error is translated.
template <typename Read>
auto decoded(std::string_view what, const std::string& text, Read&& read) {
  try {
    return read(text);
  } catch (const base::Error& error) {
    throw value_error(std::string(what) + error.what());
  }
}

std::string hex_of(const verify::LocaleHash& hash) { return base::hex_encode(hash); }

// The hash comes from the verification core, yet a refusal is reported as a value error because
// the leaf is itself the caller's argument.
verify::LocaleHash leaf_hash(const verify::LocaleLeaf& leaf) {
  try {
    return verify::locale_leaf_hash(leaf);
  } catch (const verify::VerifyCoreError& error) {
    throw value_error(std::string("LocaleLeaf leaf_hash: ") + error.what());
  }
}

// Standard base64 with canonical padding, of exactly `size` bytes when `size` is given.
std::vector<std::uint8_t> base64_argument(const std::string& text, std::string_view name,
                                          std::size_t size = 0) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::base64_decode(text);
  } catch (const base::Error& error) {
    throw value_error(std::string(name) + " decode: " + error.what());
  }
  // A `size` of 0 switches the length check off, as for the manifest, whose length is not fixed.
  // With 32 given, a key that decodes to 31 bytes is refused as "must be 32 bytes, got 31".
  if (size != 0 && bytes.size() != size) {
    throw value_error(std::string(name) + " must be " + std::to_string(size) + " bytes, got " +
                      std::to_string(bytes.size()));
  }
  return bytes;
}

}  // namespace

std::string locale_leaf_hash_hex(engine::EngineHandle&, const std::string& leaf_json) {
  const verify::LocaleLeaf leaf =
      decoded("LocaleLeaf decode: ", leaf_json, verify::read_locale_leaf);
  return hex_of(leaf_hash(leaf));
}

std::string locale_merkle_root_hex(engine::EngineHandle&, const std::string& leaves_json) {
  const std::vector<verify::LocaleLeaf> leaves =
      decoded("leaves array decode: ", leaves_json, verify::read_locale_leaves);
  // Refused before any hashing, so an empty array is a value error and never reaches the core's
  // root computation.
  if (leaves.empty()) {
    throw value_error("leaves array must be non-empty (\u00a73.2.1.2 forbids empty trees)");
  }
  // One hash per leaf, in the order of the JSON array. The first leaf that cannot be hashed ends
  // the call, so no root is computed over a partial list.
  std::vector<verify::LocaleHash> hashes;
  hashes.reserve(leaves.size());
  for (const verify::LocaleLeaf& leaf : leaves) hashes.push_back(leaf_hash(leaf));
  try {
    return hex_of(verify::locale_merkle_root(hashes));
  } catch (const verify::VerifyCoreError& error) {
    throw runtime_error(std::string("merkle_root: ") + error.what());
  }
}

std::string verify_locale_inclusion_json(engine::EngineHandle&, const std::string& leaf_json,
                                         const std::string& proof_json,
                                         const std::string& expected_root_hex) {
  const verify::LocaleLeaf leaf =
      decoded("LocaleLeaf decode: ", leaf_json, verify::read_locale_leaf);
  const verify::LocaleInclusionProof proof =
      decoded("LocaleInclusionProof decode: ", proof_json, verify::read_locale_inclusion_proof);
  std::string_view root_text = expected_root_hex;
  // The prefix is optional and matched in lower case only. "sha256:" is 7 characters, so a
  // prefixed root of 71 characters is cut to its 64 hex digits, and a bare one of 64 passes
  // unchanged.
  if (root_text.size() > 6 && root_text.starts_with("sha256:")) root_text.remove_prefix(7);
  const std::vector<std::uint8_t> root =
      decoded("expected_root_hex hex decode: ", std::string(root_text), base::hex_decode);
  // The fixed-extent span built below requires exactly 32 elements; constructing it from a vector
  // of another length would be undefined behaviour, so this check has to come first.
  if (root.size() != 32) {
    throw value_error("expected_root_hex must be 32 bytes (64 hex chars), got " +
                      std::to_string(root.size()));
  }
  try {
    // Success is simply the absence of an exception, which is why the answer below can write
    // "valid" as a constant true. The leaf's locale goes out under the name lang_code.
    verify::verify_locale_inclusion(leaf, proof, std::span<const std::uint8_t, 32>(root));
  } catch (const verify::VerifyCoreError& error) {
    throw runtime_error(std::string("locale_inclusion verify failed: ") + error.what());
  }
  std::string out = "{\"lang_code\":";
  base::json::write_string(leaf.locale, out);
  out += ",\"target\":";
  base::json::write_string(leaf.target, out);
  out += ",\"valid\":true}";
  return out;
}

std::string verify_skill_import_manifest_b64(engine::EngineHandle&,
                                             const std::string& manifest_bytes_b64,
                                             const std::string& steward_ed25519_pub_b64,
                                             const std::string& steward_ml_dsa_65_pub_b64) {
  const std::vector<std::uint8_t> manifest =
      base64_argument(manifest_bytes_b64, "manifest_bytes_b64");
  const std::vector<std::uint8_t> ed25519 =
      base64_argument(steward_ed25519_pub_b64, "steward_ed25519_pub_b64", 32);
  // Both key lengths are enforced here because the spans passed to the core have fixed extents of
  // 32 and 1952 bytes. Changing one of these numbers means changing its span as well.
  const std::vector<std::uint8_t> mldsa =
      base64_argument(steward_ml_dsa_65_pub_b64, "steward_ml_dsa_65_pub_b64", 1952);
  verify::SkillImportManifest verified;
  try {
    verified = verify::verify_skill_import_manifest(
        manifest, std::span<const std::uint8_t, 32>(ed25519),
        std::span<const std::uint8_t, 1952>(mldsa));
  } catch (const verify::VerifyCoreError& error) {
    throw runtime_error(std::string("skill_import verify failed: ") + error.what());
  }
  // The members are written by hand in alphabetical order, and each text goes through write_string
  // so that quotes and control characters in the manifest are escaped. The source is given as its
  // source word, not as the manifest's full text.
  std::string out = "{\"import_timestamp\":";
  base::json::write_string(verified.import_timestamp, out);
  out += ",\"signer_identity\":";
  base::json::write_string(verified.signer_identity, out);
  out += ",\"skill_manifest_sha256\":";
  base::json::write_string(verified.skill_manifest_sha256, out);
  out += ",\"source\":";
  // The verification has checked the prefix.
  base::json::write_string(
      verify::skill_import_source_word(*verify::skill_import_source_of(verified.source)), out);
  out += ",\"valid\":true}";
  return out;
}

}  // namespace fenra::py::persist_engine
