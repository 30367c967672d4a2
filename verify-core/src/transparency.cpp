/*
 * Builds and checks Merkle tree proofs over SHA-256, with a tree of n leaves split at the largest
 * power of two below n and different prefix bytes for leaves and inner nodes. Functions taking a
 * span of leaves expect leaf hashes, not raw entries, and recurse over that split; the level cache
 * stores the same tree bottom-up, so nodes can be looked up instead of rehashed. Provers emit
 * hashes in the order in which the verifiers consume them, so the two sides must change together.
 * Inclusion proofs also pass to and from JSON through a strict reader. The log keeps raw entries
 * and the level cache behind separate mutexes and reads its root from the top cached level.
 */
#include "fenra/verify/transparency.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <string>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::verify {

namespace json = base::json;

namespace {

// The largest power of two strictly below n (n >= 2).
std::uint64_t split_point(std::uint64_t n) { return std::bit_floor(n - 1); }

// Clearing the lowest set bit leaves zero just for a power of two: 8 & 7 is 0, while 6 & 5 is 4.
// Zero would pass that test too, hence the separate check.
bool is_power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// A longer proof makes verify_consistency return false before it copies or hashes anything.
constexpr std::size_t kMaxConsistencyHashes = 65;

// Appends the hashes linking the first m leaves of a range to the whole n-leaf range at start.
// Needs m <= n, since the recursion ends when the two meet. For m=3, n=7 it goes left into leaves
// 0-3, then right into 2-3, and emits leaf 2, leaf 3, the hash of 0-1 and the hash of 4-6.
template <typename MthOf>
void subproof(std::uint64_t m, std::uint64_t start, std::uint64_t n, bool complete,
              const MthOf& mth, std::vector<Hash>& out) {
  if (m == n) {
    // While complete is true, this subtree is the old tree itself, whose root the verifier already
    // holds, so it is left out. That happens when m is a power of two or equals the full size, and
    // verify_consistency relies on exactly this rule.
    if (!complete) out.push_back(mth(start, n));
    return;
  }
  const std::uint64_t k = split_point(n);
  // The old tree ends inside the left part, so the right part belongs to the new tree alone. In
  // the other branch the left part is full in both trees and its hash serves both.
  if (m <= k) {
    subproof(m, start, k, complete, mth, out);
    out.push_back(mth(start + k, n - k));
  } else {
    // After a turn to the right the remainder no longer starts at the first leaf, so its hash
    // cannot be the old root and must be emitted: complete becomes false for good.
    subproof(m - k, start + k, n - k, false, mth, out);
    out.push_back(mth(start, k));
  }
}

// The audit chain's reconstruction of (old root, new root) for sizes (m, n) from the working
// list, consumed from `next` on.
std::pair<Hash, Hash> reconstruct(std::uint64_t m, std::uint64_t n, const std::vector<Hash>& list,
                                  std::size_t& next) {
  // Hands out hashes in list order. The recursion below calls it after returning from the inner
  // range, mirroring subproof, which pushes after recursing.
  const auto take = [&]() -> const Hash& {
    if (next >= list.size()) throw TransparencyError::storage("consistency proof too short");
    return list[next++];
  };
  // Old and new cover the same leaves here, so one hash starts both running values.
  if (m == n) {
    const Hash& h = take();
    return {h, h};
  }
  const std::uint64_t k = split_point(n);
  // The left part is common to both trees, so h is joined on the left of both values. For sizes 3
  // and 7 with list c, d, g, l: c starts both, d extends the new one to (c,d), g gives (g,c) and
  // (g,(c,d)), and l finally extends the new one.
  if (m > k) {
    const auto [o, w] = reconstruct(m - k, n - k, list, next);
    const Hash& h = take();
    return {node_hash(h, o), node_hash(h, w)};
  }
  const auto [o, w] = reconstruct(m, k, list, next);
  const Hash& h = take();
  // The right part did not exist in the old tree, so the old value passes through unchanged.
  return {o, node_hash(w, h)};
}

// Being noreturn, it lets the readers use a value straight after a failed check has been ruled
// out, with no else branch.
[[noreturn]] void refuse(json::ParseError::Kind kind, std::string text) {
  throw codecs::ValueReadError(kind, std::move(text));
}

// Gives the wording for error messages, where arrays read as "sequence" and objects as "map". The
// last return covers a type outside the enumerators.
std::string type_name(const json::Value& value) {
  switch (value.type()) {
    case json::Type::Null:
      return "null";
    case json::Type::Bool:
      return "boolean";
    case json::Type::Number:
      return "number";
    case json::Type::String:
      return "string";
    case json::Type::Array:
      return "sequence";
    case json::Type::Object:
      return "map";
  }
  return "value";
}

// Accepts exactly 32 numbers, each judged by its source text rather than a converted value, so
// spellings such as 1.0 or 1e1 are refused even though they denote whole numbers.
Hash read_hash(const json::Value& value, std::string_view member) {
  if (!value.is_array()) {
    refuse(json::ParseError::Kind::InvalidType, "invalid type: " + type_name(value) +
                                                    ", expected an array of length 32 (" +
                                                    std::string(member) + ")");
  }
  const json::Array& items = value.as_array();
  if (items.size() != 32) {
    refuse(json::ParseError::Kind::InvalidValue, "invalid length " + std::to_string(items.size()) +
                                                     ", expected an array of length 32 (" +
                                                     std::string(member) + ")");
  }
  Hash out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const json::Value& item = items[i];
    // The conditional yields a temporary string whose lifetime this reference extends, so text
    // stays valid, and is empty, for an item that is not a number.
    const std::string& text = item.is_number() ? item.as_number().text : std::string();
    // At most three digits keeps std::stoi within range, and the last condition refuses leading
    // zeros: "0" passes and "07" does not. "256" passes here but fails the range check below.
    const bool digits = !text.empty() && text.size() <= 3 &&
                        text.find_first_not_of("0123456789") == std::string::npos &&
                        (text.size() == 1 || text[0] != '0');
    const int byte = digits ? std::stoi(text) : -1;
    if (byte < 0 || byte > 255) {
      refuse(json::ParseError::Kind::InvalidValue,
             "invalid value: " + (item.is_number() ? text : type_name(item)) + ", expected u8 (" +
                 std::string(member) + ")");
    }
    out[i] = static_cast<std::uint8_t>(byte);
  }
  return out;
}

// Takes a plain decimal that fits 64 bits. Signs, fractions, exponents and leading zeros are
// refused, as is a value that is not a number.
std::uint64_t read_index(const json::Value& value) {
  const std::string& text = value.is_number() ? value.as_number().text : std::string();
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
                      (text.size() == 1 || text[0] != '0');
  // Strings of equal length made of digits sort as their numbers do, so the text comparison is
  // exact at 20 digits; shorter ones fit anyway. The largest value passes, one more is refused,
  // and std::stoull therefore cannot overflow.
  if (!digits || text.size() > 20 || (text.size() == 20 && text > "18446744073709551615")) {
    refuse(json::ParseError::Kind::InvalidType,
           "invalid type: " + (value.is_number() ? text : type_name(value)) +
               ", expected u64 (entry_index)");
  }
  return std::stoull(text);
}

// The bool of a pair says that the running node is the left operand, the meaning verify_inclusion
// gives it. An empty array is valid and stands for a one-leaf tree.
std::vector<std::pair<bool, Hash>> read_siblings(const json::Value& value) {
  if (!value.is_array()) {
    refuse(json::ParseError::Kind::InvalidType,
           "invalid type: " + type_name(value) + ", expected a sequence (siblings)");
  }
  std::vector<std::pair<bool, Hash>> out;
  for (const json::Value& pair : value.as_array()) {
    // The order of these tests matters: the array check guards the size check, which guards the
    // access to element 0.
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_bool()) {
      refuse(json::ParseError::Kind::InvalidType,
             "invalid type: " + type_name(pair) + ", expected a [bool, hash] pair (siblings)");
    }
    out.emplace_back(pair.as_array()[0].as_bool(), read_hash(pair.as_array()[1], "siblings"));
  }
  return out;
}

// The leaf and node hashes of one pass over a tree, all on one SHA-256 context restarted for
// each hash rather than made anew: for inputs of 33 and 65 bytes, a fresh context per hash costs
// more than the hashing. Owned by one pass, used by one thread.
class PassHasher {
 public:
  // SHA-256(0x00 || input), merkle_leaf_hash of a 32-byte input.
  Hash leaf(const Hash& input) {
    // Left uninitialised because the prefix and the copy together fill all 33 bytes. Hashing one
    // flat buffer gives the same digest as the separate updates in merkle_leaf_hash.
    std::array<std::uint8_t, 1 + 32> message;
    message[0] = 0x00;
    std::copy(input.begin(), input.end(), message.begin() + 1);
    return digest(message);
  }
  // SHA-256(0x01 || left || right), node_hash.
  Hash node(const Hash& left, const Hash& right) {
    std::array<std::uint8_t, 1 + 32 + 32> message;
    message[0] = 0x01;
    std::copy(left.begin(), left.end(), message.begin() + 1);
    std::copy(right.begin(), right.end(), message.begin() + 33);
    return digest(message);
  }

 private:
  Hash digest(std::span<const std::uint8_t> message) {
    hasher_.restart();
    hasher_.update(message);
    return hasher_.finish();
  }

  crypto::Sha256 hasher_;
};

// Writes bytes as decimals without spaces or leading zeros, the form read_hash accepts.
void write_hash(std::string& out, const Hash& hash) {
  out.push_back('[');
  for (std::size_t i = 0; i < hash.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(hash[i]);
  }
  out.push_back(']');
}

}  // namespace

// The base class gets the complete message, while text_ keeps the bare reason; the index and range
// errors leave it empty because their message already holds the numbers.
TransparencyError::TransparencyError(Kind kind, std::string display, std::string text)
    : base::Error(std::move(display)), kind_(kind), text_(std::move(text)) {}

TransparencyError TransparencyError::storage(std::string text) {
  return {Kind::StorageFailure, "transparency storage error: " + text, text};
}

TransparencyError TransparencyError::leaf_serialization(std::string text) {
  return {Kind::LeafSerializationFailed, "leaf serialization failed: " + text, text};
}

TransparencyError TransparencyError::index_out_of_range(std::uint64_t index,
                                                        std::uint64_t tree_size) {
  return {Kind::IndexOutOfRange,
          "index " + std::to_string(index) +
              " out of range (tree_size=" + std::to_string(tree_size) + ")",
          {}};
}

TransparencyError TransparencyError::invalid_range(std::uint64_t from, std::uint64_t to,
                                                   std::uint64_t tree_size) {
  return {Kind::InvalidConsistencyRange,
          "invalid consistency-proof range: from=" + std::to_string(from) +
              " to=" + std::to_string(to) + " (tree_size=" + std::to_string(tree_size) + ")",
          {}};
}

TransparencyError TransparencyError::sth_signing(std::string text) {
  return {Kind::SthSigningFailed, "STH signing failed: " + text, text};
}

TransparencyError TransparencyError::witness_consistency(std::string text) {
  return {Kind::WitnessConsistencyInvalid, "witness consistency proof invalid: " + text, text};
}

// The 0x00 prefix separates leaves from inner nodes, which use 0x01. Without it, an entry made of
// two concatenated child hashes would hash to the same value as their parent.
Hash merkle_leaf_hash(std::span<const std::uint8_t> data) {
  crypto::Sha256 hasher;
  const std::uint8_t prefix = 0x00;
  hasher.update(std::span<const std::uint8_t>(&prefix, 1));
  hasher.update(data);
  return hasher.finish();
}

// The order of the operands is part of the result, so swapping left and right gives a different
// node.
Hash node_hash(const Hash& left, const Hash& right) {
  crypto::Sha256 hasher;
  const std::uint8_t prefix = 0x01;
  hasher.update(std::span<const std::uint8_t>(&prefix, 1));
  hasher.update(left);
  hasher.update(right);
  return hasher.finish();
}

// Expects leaf hashes, so a single leaf is its own root and is not hashed again. Five leaves split
// at 4: the root joins the tree of leaves 0-3 with leaf 4. No leaves give a value-initialised
// Hash, not a digest.
Hash tree_hash(std::span<const Hash> leaves) {
  if (leaves.empty()) return Hash{};
  if (leaves.size() == 1) return leaves[0];
  const std::size_t k = split_point(leaves.size());
  return node_hash(tree_hash(leaves.first(k)), tree_hash(leaves.subspan(k)));
}

// Node j of level z covers the 2^z leaves from j * 2^z on. In a 7-leaf cache, start 4 and length 2
// is levels[1][2], while start 4 and length 3 is split into that node and leaf 6 and joined with
// one hash.
Hash subtree_hash(const LevelCache& levels, std::uint64_t start, std::uint64_t length) {
  if (length == 0) return Hash{};
  if (length == 1) return levels.at(0).at(start);
  // The bound on start + length keeps out nodes at the right edge that cover fewer leaves than
  // their level suggests. With 7 leaves, levels[2][1] covers leaves 4-6 and must not answer for
  // the four leaves 4-7.
  if (is_power_of_two(length) && start % length == 0 && !levels.empty() &&
      start + length <= levels[0].size()) {
    const auto z = static_cast<std::size_t>(std::countr_zero(length));
    if (z < levels.size() && start / length < levels[z].size()) return levels[z][start / length];
  }
  const std::uint64_t k = split_point(length);
  return node_hash(subtree_hash(levels, start, k), subtree_hash(levels, start + k, length - k));
}

// Updates just the right edge, one node per level, instead of rebuilding the tree. Going from 2 to
// 3 leaves, leaf 2 rises unchanged to levels[1][1], then joins levels[1][0] to form the root. The
// fourth leaf replaces that risen copy with the hash of leaves 2 and 3.
void append_leaf_to_levels(LevelCache& levels, const Hash& leaf) {
  if (levels.empty()) levels.emplace_back();
  levels[0].push_back(leaf);
  std::size_t i = 0;
  for (; levels[i].size() > 1; ++i) {
    const std::size_t length = levels[i].size();
    Hash parent;
    std::size_t at;
    if (length % 2 == 0) {
      parent = node_hash(levels[i][length - 2], levels[i][length - 1]);
      at = length / 2 - 1;
    } else {
      parent = levels[i][length - 1];
      at = (length - 1) / 2;
    }
    if (levels.size() == i + 1) levels.emplace_back();
    // Cuts off the previous node at position at, which covered fewer leaves, so the push replaces
    // it. The min keeps resize from growing the level with blank nodes.
    levels[i + 1].resize(std::min(levels[i + 1].size(), at));
    levels[i + 1].push_back(parent);
  }
  levels.resize(i + 1);  // levels above the last one visited are stale
}

// Siblings come out leaf end first because each level appends after its recursion, and true means
// the running node is on the left. Index 2 of 5 leaves gives leaf 3 (true), the hash of 0-1
// (false), then leaf 4 (true).
std::vector<std::pair<bool, Hash>> audit_path(std::span<const Hash> leaves, std::size_t index) {
  std::vector<std::pair<bool, Hash>> path;
  if (leaves.size() < 2) return path;
  const std::size_t k = split_point(leaves.size());
  if (index < k) {
    path = audit_path(leaves.first(k), index);
    path.emplace_back(true, tree_hash(leaves.subspan(k)));
  } else {
    path = audit_path(leaves.subspan(k), index - k);
    path.emplace_back(false, tree_hash(leaves.first(k)));
  }
  return path;
}

std::vector<Hash> merkle_leaf_hashes(std::span<const Hash> inputs) {
  PassHasher hasher;
  std::vector<Hash> out;
  out.reserve(inputs.size());
  for (const Hash& input : inputs) out.push_back(hasher.leaf(input));
  return out;
}

// Takes the vector by value because its storage is overwritten level by level. The index check
// also rejects an empty list, so level[0] exists at the end.
AuditPathAndRoot audit_path_and_root(std::vector<Hash> leaf_hashes, std::size_t index) {
  if (index >= leaf_hashes.size()) {
    throw TransparencyError::index_out_of_range(index, leaf_hashes.size());
  }
  // Level by level, in place: the pair (2j, 2j+1) of a level becomes node j of the next, and an
  // odd last node rises unchanged. This is the tree of the recursive split (the level cache rests
  // on the same equality), so the sibling met at each level is the subtree audit_path appends at
  // that depth, leaf end first; a node that rises unchanged has no sibling at that level.
  AuditPathAndRoot out;
  PassHasher hasher;
  std::span<Hash> level(leaf_hashes);
  std::size_t at = index;
  while (level.size() > 1) {
    // Flipping the lowest bit gives the other member of the pair: 2 and 3 map to each other. The
    // sibling must be copied to the path before the loop below overwrites the level.
    const std::size_t sibling = at ^ 1;
    if (sibling < level.size()) out.path.emplace_back(sibling > at, level[sibling]);
    std::size_t next = 0;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      // Writing in place is sound because next never passes i: each pair is read before its slots
      // can be reused.
      level[next++] = hasher.node(level[i], level[i + 1]);
    }
    if (level.size() % 2 == 1) level[next++] = level.back();
    level = level.first(next);
    at /= 2;
  }
  out.root = level[0];
  return out;
}

std::vector<Hash> consistency_subproof(std::span<const Hash> leaves, std::size_t m) {
  std::vector<Hash> out;
  subproof(
      m, 0, leaves.size(), true,
      [&](std::uint64_t start, std::uint64_t length) {
        return tree_hash(leaves.subspan(start, length));
      },
      out);
  return out;
}

// n may be smaller than the cached leaf count, so a proof between two earlier sizes works too:
// subtree_hash joins a range that ends mid-level from smaller nodes.
std::vector<Hash> consistency_subproof_cached(const LevelCache& levels, std::uint64_t m,
                                              std::uint64_t n) {
  std::vector<Hash> out;
  subproof(
      m, 0, n, true,
      [&](std::uint64_t start, std::uint64_t length) {
        return subtree_hash(levels, start, length);
      },
      out);
  return out;
}

// Mismatched sizes, an oversized proof or a wrong root return false, whereas an invalid range or a
// list too short or too long throws.
bool verify_consistency(const Hash& old_root, std::uint64_t old_size, const Hash& new_root,
                        std::uint64_t new_size, const ConsistencyProof& proof) {
  if (proof.old_tree_size != old_size || proof.new_tree_size != new_size) return false;
  if (old_size == 0 || old_size > new_size) {
    throw TransparencyError::invalid_range(old_size, new_size, new_size);
  }
  // subproof emits nothing for equal sizes, so any hash in the proof is surplus and the roots must
  // simply match.
  if (old_size == new_size) return proof.proof_hashes.empty() && old_root == new_root;
  if (proof.proof_hashes.size() > kMaxConsistencyHashes) return false;

  std::vector<Hash> list;
  list.reserve(proof.proof_hashes.size() + 1);
  // Puts back the hash the prover left out. For sizes 4 and 7 the proof holds just the hash of
  // leaves 4-6; with old_root in front, the new root is rebuilt as their parent.
  if (is_power_of_two(old_size)) list.push_back(old_root);
  list.insert(list.end(), proof.proof_hashes.begin(), proof.proof_hashes.end());
  std::size_t next = 0;
  const auto [old_computed, new_computed] = reconstruct(old_size, new_size, list, next);
  // Surplus hashes took part in neither root, so a match would say nothing about them.
  if (next != list.size()) {
    throw TransparencyError::storage("consistency proof has leftover hashes after reconstruction");
  }
  return old_computed == old_root && new_computed == new_root;
}

// Returns normally on success and throws otherwise, so callers have no result to test.
void verify_witness_consistency(const WitnessConsistencyProof& proof,
                                std::uint64_t current_tree_size, const Hash& current_root) {
  const std::uint64_t prior = proof.prior_tree_size;
  if (current_tree_size < prior) {
    throw TransparencyError::witness_consistency("consistency_proof prior_tree_size " +
                                                 std::to_string(prior) + " > current_tree_size " +
                                                 std::to_string(current_tree_size));
  }
  // Must come before verify_consistency, which throws an invalid range for an old size of zero.
  if (prior == 0) {
    if (!proof.consistency_path.empty()) {
      throw TransparencyError::witness_consistency(
          "consistency_path must be empty when prior_tree_size == 0 (genesis)");
    }
    return;
  }
  if (prior == current_tree_size) {
    if (proof.prior_root_hash != current_root) {
      throw TransparencyError::witness_consistency(
          "consistency_proof identity case: prior_root_hash != current_root_hash");
    }
    if (!proof.consistency_path.empty()) {
      throw TransparencyError::witness_consistency(
          "consistency_path must be empty when prior_tree_size == current_tree_size");
    }
    return;
  }
  const ConsistencyProof consistency{prior, current_tree_size, proof.consistency_path};
  if (!verify_consistency(proof.prior_root_hash, prior, current_root, current_tree_size,
                          consistency)) {
    throw TransparencyError::witness_consistency(
        "RFC 6962 consistency proof did not verify from prior_tree_size=" + std::to_string(prior) +
        " to current_tree_size=" + std::to_string(current_tree_size));
  }
}

// Folds the siblings from the leaf up, so their order and flags decide the result. With no
// siblings the leaf hash must itself be the root.
bool verify_inclusion(const MerkleProof& proof) {
  Hash running = proof.leaf_hash;
  for (const auto& [running_is_left, sibling] : proof.siblings) {
    running = running_is_left ? node_hash(running, sibling) : node_hash(sibling, running);
  }
  return running == proof.root;
}

std::string write_merkle_proof(const MerkleProof& proof) {
  std::string out = "{\"entry_index\":" + std::to_string(proof.entry_index) + ",\"leaf_hash\":";
  write_hash(out, proof.leaf_hash);
  out += ",\"siblings\":[";
  for (std::size_t i = 0; i < proof.siblings.size(); ++i) {
    if (i) out.push_back(',');
    out += proof.siblings[i].first ? "[true," : "[false,";
    write_hash(out, proof.siblings[i].second);
    out.push_back(']');
  }
  out += "],\"root\":";
  write_hash(out, proof.root);
  out.push_back('}');
  return out;
}

// Accepts an object by member name or a four-element array by position, in the order of kMembers.
// Both forms fill the same pointer table, which borrows from value. Other members of an object are
// ignored.
MerkleProof read_merkle_proof(const json::Value& value) {
  constexpr std::string_view kMembers[] = {"entry_index", "leaf_hash", "siblings", "root"};
  const json::Value* members[4] = {};
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    if (items.size() != 4) {
      refuse(json::ParseError::Kind::InvalidValue,
             "invalid length " + std::to_string(items.size()) +
                 ", expected struct MerkleProof with 4 elements");
    }
    for (std::size_t i = 0; i < 4; ++i) members[i] = &items[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      members[i] = value.find(kMembers[i]);
      if (members[i] == nullptr) {
        refuse(json::ParseError::Kind::Custom, "missing field `" + std::string(kMembers[i]) + "`");
      }
    }
  } else {
    refuse(json::ParseError::Kind::InvalidType,
           "invalid type: " + type_name(value) + ", expected struct MerkleProof");
  }
  MerkleProof proof;
  proof.entry_index = read_index(*members[0]);
  proof.leaf_hash = read_hash(*members[1], "leaf_hash");
  proof.siblings = read_siblings(*members[2]);
  proof.root = read_hash(*members[3], "root");
  return proof;
}

void TransparencyLog::append_leaf(const Hash& value) {
  {
    std::unique_lock lock(entries_mutex_);
    entries_.push_back(value);
  }
  const Hash leaf = merkle_leaf_hash(value);
  std::unique_lock lock(levels_mutex_);
  append_leaf_to_levels(levels_, leaf);
}

// Needs no hashing, since append_leaf_to_levels leaves a single node on top.
Hash TransparencyLog::root() const {
  std::shared_lock lock(levels_mutex_);
  // The top level holds one node once any leaf is in.
  if (levels_.empty() || levels_[0].empty()) return Hash{};
  return levels_.back().front();
}

std::uint64_t TransparencyLog::size() const {
  std::shared_lock lock(entries_mutex_);
  return entries_.size();
}

// Returns a copy made under the lock, so the caller can keep it while the log grows. These are raw
// values: they need merkle_leaf_hashes before use with audit_path.
std::vector<Hash> TransparencyLog::entries() const {
  std::shared_lock lock(entries_mutex_);
  return entries_;
}

}  // namespace fenra::verify
