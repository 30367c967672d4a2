#pragma once

// The locale Merkle tree of a build target: one leaf per locale manifest, bound by a per-target
// root over the leaves padded to a power of two with copies of the last one, and the check of a
// locale's inclusion proof against a published root.
//
// Leaf hash: SHA-256(0x00 || JCS({domain, target, locale, files_root, build_id,
// signer_identity})), domain "fenra.locale_manifest.v2". Node hash: SHA-256(0x01 || L || R).
// Pure; safe from any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::verify {

using LocaleHash = std::array<std::uint8_t, 32>;

struct LocaleLeaf {
  std::string target;
  std::string locale;  // read from `locale` or from `lang_code`, never both
  std::string files_root;
  std::string build_id;
  std::string signer_identity;
};

struct LocaleInclusionProof {
  std::string leaf_hash;  // hex, optionally "sha256:"-prefixed
  std::string lang_code;
  std::vector<std::string> sibling_hashes;  // from the leaf level upward
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;  // the padded size, a power of two
};

// The JSON readers (object or positional array; a repeated member refused, unknown ones skipped,
// the first missing member in declared order named; only whitespace after the value). Throw
// base::json::ParseError.
LocaleLeaf read_locale_leaf(std::string_view text);
std::vector<LocaleLeaf> read_locale_leaves(std::string_view text);
LocaleInclusionProof read_locale_inclusion_proof(std::string_view text);

// Throws VerifyCoreError (IntegrityError) only if the canonical form cannot be made.
LocaleHash locale_leaf_hash(const LocaleLeaf& leaf);
// The root over the leaf hashes in the order given, padded with copies of the last to the next
// power of two; one leaf is its own root. IntegrityError on an empty list.
LocaleHash locale_merkle_root(std::span<const LocaleHash> leaf_hashes);
// Returns when the proof places `leaf` under `expected_root`; otherwise throws VerifyCoreError
// (IntegrityError) naming the first failed check.
void verify_locale_inclusion(const LocaleLeaf& leaf, const LocaleInclusionProof& proof,
                             std::span<const std::uint8_t, 32> expected_root);

}  // namespace fenra::verify
