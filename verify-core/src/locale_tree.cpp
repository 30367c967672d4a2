/*
 * Turns JSON text into locale leaves and inclusion proofs, hashes leaves, folds leaf hashes into
 * one Merkle root, and checks that a leaf sits under an expected root. A leaf becomes canonical
 * JSON, then a SHA-256 hash, and hashes are joined in pairs up to the root. Building a root and
 * checking a proof both go through the same node hashing and both rely on a tree whose width is a
 * power of two, so the padding, the pairing order and the hash prefixes have to change together or
 * proofs stop matching roots.
 */
#include "fenra/verify/locale_tree.hpp"

#include <bit>
#include <optional>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/verify/canonical_json.hpp"
#include "fenra/verify/error.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<verify::LocaleInclusionProof> = table<verify::LocaleInclusionProof>(
    "LocaleInclusionProof", required("leaf_hash", &verify::LocaleInclusionProof::leaf_hash),
    required("lang_code", &verify::LocaleInclusionProof::lang_code),
    required("sibling_hashes", &verify::LocaleInclusionProof::sibling_hashes),
    required("leaf_index", &verify::LocaleInclusionProof::leaf_index),
    required("tree_size", &verify::LocaleInclusionProof::tree_size));

}  // namespace fenra::codecs

namespace fenra::verify {

namespace {

namespace json = base::json;

// Goes into the hashed object of each leaf, so changing this text changes all leaf hashes and the
// roots built from them.
constexpr std::string_view kDomain = "fenra.locale_manifest.v2";
constexpr std::string_view kLeafName = "LocaleLeaf";
// The order is a contract: it is the element order of the array form and must agree with the cases
// in `leaf_member`.
constexpr std::array<std::string_view, 5> kLeafMembers = {"target", "locale", "files_root",
                                                          "build_id", "signer_identity"};

// Maps a position in `kLeafMembers` to its field. The default case serves position 4, so callers
// keep `i` below 5.
std::string& leaf_member(LocaleLeaf& leaf, std::size_t i) {
  switch (i) {
    case 0:
      return leaf.target;
    case 1:
      return leaf.locale;
    case 2:
      return leaf.files_root;
    case 3:
      return leaf.build_id;
    default:
      return leaf.signer_identity;
  }
}

// The member's position, `lang_code` standing for `locale`; none for a member not named.
std::optional<std::size_t> leaf_position(std::string_view key) {
  // Both spellings share position 1, so an object holding `locale` and `lang_code` together fails
  // as a duplicate, reported under the name `locale`.
  if (key == "lang_code") return 1;
  for (std::size_t i = 0; i < kLeafMembers.size(); ++i) {
    if (key == kLeafMembers[i]) return i;
  }
  return std::nullopt;
}

// Accepts a leaf either as an object with named members in any order or as an array of five
// strings in `kLeafMembers` order. Both forms fill the same fields, so they hash alike.
LocaleLeaf read_leaf(json::Reader& reader) {
  LocaleLeaf leaf;
  switch (reader.peek_value()) {
    case json::Token::Object: {
      reader.begin_object();
      std::array<bool, 5> seen{};
      while (const std::optional<std::string_view> key = reader.next_key()) {
        const std::optional<std::size_t> at = leaf_position(*key);
        if (!at) {
          // The value of an unknown member has to be consumed before the loop can ask for the next
          // key.
          reader.skip_value();
          continue;
        }
        if (seen[*at]) {
          throw reader.error("duplicate field `" + std::string(kLeafMembers[*at]) + "`");
        }
        seen[*at] = true;
        leaf_member(leaf, *at) = reader.read_string();
      }
      // Missing members are reported in table order, so an empty object complains about `target`
      // first.
      for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i]) throw reader.error("missing field `" + std::string(kLeafMembers[i]) + "`");
      }
      return leaf;
    }
    case json::Token::Array: {
      reader.begin_array();
      for (std::size_t i = 0; i < kLeafMembers.size(); ++i) {
        if (!reader.next_element()) {
          // `i` equals the number of elements already read: an array of two strings fails here
          // with "invalid length 2".
          throw reader.error("invalid length " + std::to_string(i) + ", expected " +
                             codecs::detail::struct_length_expected(kLeafName, 5));
        }
        leaf_member(leaf, i) = reader.read_string();
      }
      reader.end_array();
      return leaf;
    }
    default:
      throw reader.invalid_type(codecs::detail::struct_expected(kLeafName));
  }
}

// "hex string odd length (n)" or "invalid hex char: c" when `text` is no even run of hex digits.
std::optional<std::string> hex_fault(std::string_view text, std::vector<std::uint8_t>& out) {
  // Refusing odd lengths first keeps `text[i + 1]` in range in the loop below.
  if (text.size() % 2 != 0) return "hex string odd length (" + std::to_string(text.size()) + ")";
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    // The high digit is looked at first, so "zx" reports z and "0x" reports x.
    if (hi < 0 || lo < 0) return "invalid hex char: " + std::string(1, hi < 0 ? text[i] : text[i + 1]);
    // The first digit fills the upper four bits: "a3" gives 10 << 4 | 3, which is 0xa3.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return std::nullopt;
}

// A hash text of the proof: an optional "sha256:" prefix, then 64 hex digits of either case.
LocaleHash proof_hash(std::string_view text, std::string_view name) {
  // The prefix has 7 characters and is matched in lower case. A text of just "sha256:" becomes
  // empty, decodes to no bytes and is refused below with "got 0".
  if (text.size() > 6 && text.starts_with("sha256:")) text.remove_prefix(7);
  std::vector<std::uint8_t> bytes;
  if (std::optional<std::string> fault = hex_fault(text, bytes)) {
    throw VerifyCoreError::integrity(std::string(name) + ": hex decode failed (" + *fault + ")");
  }
  if (bytes.size() != 32) {
    throw VerifyCoreError::integrity(std::string(name) + ": expected 32 bytes, got " +
                                     std::to_string(bytes.size()));
  }
  LocaleHash out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Hashes 0x01, the left hash and the right hash, 1 + 32 + 32 = 65 bytes. Swapping the two children
// gives a different result, so callers must keep left and right straight.
LocaleHash node_hash(const LocaleHash& left, const LocaleHash& right) {
  std::array<std::uint8_t, 65> joined;
  joined[0] = 0x01;
  std::copy(left.begin(), left.end(), joined.begin() + 1);
  std::copy(right.begin(), right.end(), joined.begin() + 33);
  return crypto::sha256(joined);
}

}  // namespace

LocaleLeaf read_locale_leaf(std::string_view text) {
  json::Reader reader(text);
  LocaleLeaf leaf = read_leaf(reader);
  reader.finish();
  return leaf;
}

std::vector<LocaleLeaf> read_locale_leaves(std::string_view text) {
  json::Reader reader(text);
  reader.begin_array();
  std::vector<LocaleLeaf> leaves;
  while (reader.next_element()) leaves.push_back(read_leaf(reader));
  reader.finish();
  return leaves;
}

// The hashes stay as text here; their decoding and the checks on index, size and sibling count
// wait until `verify_locale_inclusion`.
LocaleInclusionProof read_locale_inclusion_proof(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<LocaleInclusionProof>, false);
}

// The member is always written as `locale`, so a leaf read with `lang_code` gets the same hash as
// one read with `locale`.
LocaleHash locale_leaf_hash(const LocaleLeaf& leaf) {
  json::Object object;
  object.push_back("domain", json::Value(kDomain));
  object.push_back("target", json::Value(leaf.target));
  object.push_back("locale", json::Value(leaf.locale));
  object.push_back("files_root", json::Value(leaf.files_root));
  object.push_back("build_id", json::Value(leaf.build_id));
  object.push_back("signer_identity", json::Value(leaf.signer_identity));
  const std::string canonical = jcs_canonicalize(json::Value(std::move(object)));
  std::vector<std::uint8_t> message;
  message.reserve(canonical.size() + 1);
  // Leaves start with 0x00 and inner nodes with 0x01, which keeps the bytes of an inner node from
  // being taken for those of a leaf.
  message.push_back(0x00);
  message.insert(message.end(), canonical.begin(), canonical.end());
  return crypto::sha256(message);
}

LocaleHash locale_merkle_root(std::span<const LocaleHash> leaf_hashes) {
  // Must come before the padding, since `back()` on an empty span is undefined.
  if (leaf_hashes.empty()) throw VerifyCoreError::integrity("merkle root of an empty leaf list");
  std::vector<LocaleHash> level(leaf_hashes.begin(), leaf_hashes.end());
  // Pads to the next power of two with copies of the last hash: 5 leaves become 8, with positions
  // 5 to 7 repeating position 4. A single leaf needs no padding and is itself the root.
  level.resize(std::bit_ceil(level.size()), leaf_hashes.back());
  while (level.size() > 1) {
    for (std::size_t i = 0; i < level.size() / 2; ++i) {
      // Writing in place works because slot `i` is never ahead of the pair being read: i = 1 reads
      // slots 2 and 3 and overwrites slot 1, which was used in the previous step.
      level[i] = node_hash(level[2 * i], level[2 * i + 1]);
    }
    level.resize(level.size() / 2);
  }
  return level.front();
}

// Returns normally when the proof holds and throws an integrity error at the first check that
// fails.
void verify_locale_inclusion(const LocaleLeaf& leaf, const LocaleInclusionProof& proof,
                             std::span<const std::uint8_t, 32> expected_root) {
  if (proof.lang_code != leaf.locale) {
    throw VerifyCoreError::integrity("locale inclusion proof lang_code mismatch: leaf=" +
                                     leaf.locale + ", proof=" + proof.lang_code);
  }
  // The walk starts from the hash computed from the leaf; the proof's own `leaf_hash` merely has
  // to agree with it.
  LocaleHash current = locale_leaf_hash(leaf);
  if (proof_hash(proof.leaf_hash, "leaf_hash") != current) {
    throw VerifyCoreError::integrity(
        "locale inclusion proof leaf_hash != computed leaf hash from sub-manifest");
  }
  // Zero has no bit set and is refused here too, so the trailing zero count below is the exact
  // depth.
  if (!std::has_single_bit(proof.tree_size)) {
    throw VerifyCoreError::integrity("locale inclusion proof tree_size not a power of 2 (got " +
                                     std::to_string(proof.tree_size) +
                                     "); padding contract violated");
  }
  // Without this bound the walk would ignore the high bits: in a tree of 4, index 5 would follow
  // the same path as index 1.
  if (proof.leaf_index >= proof.tree_size) {
    throw VerifyCoreError::integrity("locale inclusion proof leaf_index " +
                                     std::to_string(proof.leaf_index) +
                                     " >= tree_size " + std::to_string(proof.tree_size));
  }
  // A tree_size of 8 is binary 1000, so the depth is 3 and three siblings are required.
  const auto depth = static_cast<std::size_t>(std::countr_zero(proof.tree_size));
  if (proof.sibling_hashes.size() != depth) {
    throw VerifyCoreError::integrity("locale inclusion proof sibling count " +
                                     std::to_string(proof.sibling_hashes.size()) +
                                     " != log2(tree_size)=" + std::to_string(depth));
  }
  std::uint64_t index = proof.leaf_index;
  for (std::size_t k = 0; k < proof.sibling_hashes.size(); ++k) {
    const LocaleHash sibling =
        proof_hash(proof.sibling_hashes[k], "sibling_hashes[" + std::to_string(k) + "]");
    // The lowest bit of `index` tells whether the current node is a right child. For index 5,
    // binary 101, the sibling goes left, then right, then left as the walk climbs.
    current = (index & 1) != 0 ? node_hash(sibling, current) : node_hash(current, sibling);
    index >>= 1;
  }
  if (!std::equal(current.begin(), current.end(), expected_root.begin())) {
    throw VerifyCoreError::integrity(
        "locale inclusion proof reconstructed root != expected parent root");
  }
}

}  // namespace fenra::verify
