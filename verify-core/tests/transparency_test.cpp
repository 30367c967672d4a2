/*
 * Checks the Merkle tree code of the transparency log against a sheet of known answers, against
 * small trees worked out by hand, and one form of a computation against another. Leaf hashes go
 * through tree_hash, the level cache or the one-pass function, and the paths and consistency
 * proofs that come out are handed to the verifying functions, both intact and damaged. Some bad
 * proofs give false and others throw TransparencyError; the tests pin which, along with the exact
 * texts. The last tests cover the JSON form of an inclusion proof and the error type itself.
 */
#include "fenra/verify/transparency.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::verify {
namespace {

// The result is used directly as a leaf hash or log value; different fills give different hashes,
// so a swapped or misplaced node changes the root.
Hash leaf(std::uint8_t fill) {
  Hash h{};
  h.fill(fill);
  return h;
}

// The hex must decode to no more bytes than a Hash holds, since the copy runs to the end of the
// decoded bytes; a shorter value would leave zeros at the end.
Hash hash_of(const base::json::Value& hex) {
  const auto bytes = base::hex_decode(hex.as_string());
  Hash out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The JSON reader keeps a number as its text, so the conversion to an integer happens here.
std::size_t size_of(const base::json::Value& v) { return std::stoul(v.as_number().text); }

// The audit log's answer sheet, written with hashlib from RFC 6962 alone
// (tools/gen_rfc6962_vectors.py): roots, every audit path and every consistency proof of the
// first sizes of one log.
base::json::Value sheet() {
  std::ifstream in(FENRA_TEST_DATA_DIR "/../../engine/tests/audit/rfc6962_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  return base::json::parse(text.str());
}

// E cannot be deduced and has to be named by the caller. An exception of another type passes
// through and fails the test; if nothing is thrown, the failure is recorded and the empty text
// then fails the caller's comparison as well.
template <typename E>
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(MerkleLog, CachedAndCheckedFormsAgreeWithTheIndependentSheet) {
  const auto s = sheet();
  std::vector<Hash> leaves;
  for (const auto& h : s.find("leaf_hashes")->as_array()) leaves.push_back(hash_of(h));
  const auto& roots = s.find("roots")->as_array();

  // The level cache grown one leaf at a time gives every root of the sheet.
  LevelCache levels;
  EXPECT_EQ(subtree_hash(levels, 0, 0), hash_of(roots[0]));
  // caches[n] is a copy of the cache after n leaves, with the empty cache at index 0, so that the
  // consistency loop below can look a cache up by tree size.
  std::vector<LevelCache> caches{levels};
  for (std::size_t n = 1; n <= leaves.size(); ++n) {
    append_leaf_to_levels(levels, leaves[n - 1]);
    caches.push_back(levels);
    // The top level holds one node, the root. For n = 1 the only level is the leaf level, and the
    // leaf hash is itself the root.
    EXPECT_EQ(levels.back().size(), 1u);
    EXPECT_EQ(levels.back().front(), hash_of(roots[n])) << n;
    EXPECT_EQ(subtree_hash(levels, 0, n), hash_of(roots[n])) << n;
    EXPECT_EQ(tree_hash(std::span<const Hash>(leaves).first(n)), hash_of(roots[n])) << n;
  }

  for (const auto& c : s.find("paths")->as_array()) {
    const std::size_t m = size_of(*c.find("m")), n = size_of(*c.find("n"));
    // The path is computed over the first n leaves, while the root comes from the sheet, so a true
    // result ties the computed path to an independent value.
    MerkleProof proof{m, leaves[m], audit_path(std::span<const Hash>(leaves).first(n), m),
                      hash_of(roots[n])};
    ASSERT_EQ(proof.siblings.size(), c.find("path")->as_array().size());
    EXPECT_TRUE(verify_inclusion(proof)) << m << " in " << n;
    // A tree of one leaf has an empty path, which leaves no side to flip. Otherwise the last
    // sibling is the one joined just below the root, and flipping its side swaps the two inputs of
    // the final hash.
    if (!proof.siblings.empty()) {
      proof.siblings.back().first = !proof.siblings.back().first;
      EXPECT_FALSE(verify_inclusion(proof)) << "flipped side of " << m << " in " << n;
    }
  }

  for (const auto& c : s.find("consistency")->as_array()) {
    const std::size_t m = size_of(*c.find("m")), n = size_of(*c.find("n"));
    std::vector<Hash> expected;
    for (const auto& h : c.find("proof")->as_array()) expected.push_back(hash_of(h));
    // The cache of the full log must give the same proof for a smaller size n as the cache taken
    // at exactly n. A node in the larger cache may cover leaves past n, so reading it without
    // regard to n would give a wrong hash.
    EXPECT_EQ(consistency_subproof_cached(caches.back(), m, n), expected) << m << " to " << n;
    EXPECT_EQ(consistency_subproof_cached(caches[n], m, n), expected) << m << " to " << n;
    ConsistencyProof proof{m, n, expected};
    const Hash old_root = hash_of(roots[m]), new_root = hash_of(roots[n]);
    EXPECT_TRUE(verify_consistency(old_root, m, new_root, n, proof)) << m << " to " << n;
    // The wrong root must really differ from the right one. For m = 1 the old root is leaves[0]
    // itself, so leaves[1] is used there.
    EXPECT_FALSE(
        verify_consistency(leaves[0] == old_root ? leaves[1] : leaves[0], m, new_root, n, proof))
        << "wrong old root " << m << " to " << n;
    // An empty proof has no hash to damage. Otherwise one flipped bit in the first hash must be
    // enough to break the check.
    if (!proof.proof_hashes.empty()) {
      proof.proof_hashes.front()[0] ^= 1;
      EXPECT_FALSE(verify_consistency(old_root, m, new_root, n, proof)) << m << " to " << n;
    }
  }
}

TEST(MerkleLog, SmallTreesAndTheLevelCache) {
  const Hash a = leaf(1), b = leaf(2), c = leaf(3);
  EXPECT_EQ(tree_hash({}), Hash{});
  EXPECT_EQ(tree_hash(std::vector<Hash>{a}), a);
  const std::vector<Hash> abc{a, b, c};
  // The third leaf has no partner, so it moves up unhashed and is joined to the pair above it.
  EXPECT_EQ(tree_hash(abc), node_hash(node_hash(a, b), c));
  // The flag tells the side of the sibling: false puts it on the left, true on the right. Leaf 2
  // needs one step, with the pair (a, b) on its left; leaf 0 needs two, b and then c, both on its
  // right.
  EXPECT_EQ(audit_path(abc, 2), (std::vector<std::pair<bool, Hash>>{{false, node_hash(a, b)}}));
  EXPECT_EQ(audit_path(abc, 0), (std::vector<std::pair<bool, Hash>>{{true, b}, {true, c}}));
  EXPECT_TRUE(audit_path(std::vector<Hash>{a}, 0).empty());

  LevelCache levels;
  for (const Hash& h : abc) append_leaf_to_levels(levels, h);
  // An unpaired last node is repeated on the next level: c stands in level 0 and again in level 1,
  // until it is joined in level 2. When a fourth leaf arrives, that entry of level 1 has to give
  // way to the hash of c and the new leaf.
  EXPECT_EQ(levels, (LevelCache{{a, b, c}, {node_hash(a, b), c}, {node_hash(node_hash(a, b), c)}}));

  // A one-leaf tree: the empty path holds when the leaf is the root.
  EXPECT_TRUE(verify_inclusion(MerkleProof{0, a, {}, a}));
  EXPECT_FALSE(verify_inclusion(MerkleProof{0, a, {}, b}));
}

// The one-pass path and root against the two calls, for every leaf of every size up to 70 (past
// 64, so that a level holds an odd node at several heights); the batch leaf hashes against
// merkle_leaf_hash one by one.
TEST(MerkleLog, OnePassPathAndRootMatchTheTwoCalls) {
  std::vector<Hash> inputs;
  // Both the first and the last byte change with i, so the inputs are all different and a batch
  // hash that mixed up its inputs or cut them short would show. For i = 1 the two bytes are 0x01
  // and 0xa4.
  for (std::size_t i = 0; i < 70; ++i) {
    Hash input{};
    input[0] = static_cast<std::uint8_t>(i);
    input[31] = static_cast<std::uint8_t>(0xa5 ^ i);
    inputs.push_back(input);
  }
  const std::vector<Hash> leaves = merkle_leaf_hashes(inputs);
  ASSERT_EQ(leaves.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(leaves[i], merkle_leaf_hash(inputs[i]));

  for (std::size_t n = 1; n <= leaves.size(); ++n) {
    const std::span<const Hash> tree = std::span<const Hash>(leaves).first(n);
    const Hash root = tree_hash(tree);
    for (std::size_t m = 0; m < n; ++m) {
      const AuditPathAndRoot one_pass =
          audit_path_and_root(std::vector<Hash>(tree.begin(), tree.end()), m);
      EXPECT_EQ(one_pass.path, audit_path(tree, m)) << m << " in " << n;
      EXPECT_EQ(one_pass.root, root) << m << " in " << n;
    }
  }

  // An index equal to the size is the first one out of range. With size 0 even index 0 is refused,
  // because an empty tree has no leaf to prove.
  for (std::size_t n : {0, 1, 5}) {
    EXPECT_EQ(error_text<TransparencyError>([&] {
                audit_path_and_root(std::vector<Hash>(leaves.begin(), leaves.begin() + n), n);
              }),
              "index " + std::to_string(n) + " out of range (tree_size=" + std::to_string(n) + ")");
  }
}

// The in-memory log hashes each value as a leaf and keeps the root of every size it passes.
TEST(MerkleLog, InMemoryLogKeepsEntriesAndTheirRoot) {
  TransparencyLog log;
  EXPECT_EQ(log.root(), Hash{});
  EXPECT_EQ(log.size(), 0u);
  std::vector<Hash> values, leaves;
  for (std::uint8_t i = 1; i <= 9; ++i) {
    values.push_back(leaf(i));
    // RFC 6962 puts 0x00 in front of a leaf and 0x01 in front of an inner node, so that neither
    // can be passed off as the other. The expected leaf is built by hand here to check the log
    // without its own leaf hash function.
    std::vector<std::uint8_t> input{0x00};
    input.insert(input.end(), values.back().begin(), values.back().end());
    leaves.push_back(crypto::sha256(input));
    log.append_leaf(values.back());
    EXPECT_EQ(log.root(), tree_hash(leaves)) << "size " << int(i);
  }
  EXPECT_EQ(log.size(), 9u);
  // The log gives back the values as they were appended, not their leaf hashes.
  EXPECT_EQ(log.entries(), values);
}

TEST(MerkleLog, ConsistencyChecks) {
  std::vector<Hash> d;
  for (std::uint8_t i = 0; i < 7; ++i) d.push_back(leaf(static_cast<std::uint8_t>(0x10 + i)));
  const std::span<const Hash> all(d);
  const Hash root4 = tree_hash(all.first(4)), root3 = tree_hash(all.first(3)),
             root7 = tree_hash(all);

  // 4 to 7: one hash; the old root (4 is a power of two) is put in front by the check.
  const std::vector<Hash> four_to_seven = consistency_subproof(all, 4);
  // Seven leaves split into 4 and 3, so the old tree is exactly the left half and the hash of
  // leaves 4 to 6 is all that is missing.
  EXPECT_EQ(four_to_seven, std::vector<Hash>{tree_hash(all.subspan(4))});
  EXPECT_EQ(node_hash(root4, four_to_seven[0]), root7);
  EXPECT_TRUE(verify_consistency(root4, 4, root7, 7, {4, 7, four_to_seven}));

  // 3 to 7: no old root in front.
  const std::vector<Hash> three_to_seven = consistency_subproof(all, 3);
  // Three leaves do not fill a subtree, so the proof starts at d[2]. Joining d[0..1] on its left
  // gives the old root; joining d[3] on its right first, then d[0..1] on the left and d[4..6] on
  // the right, gives the new one.
  EXPECT_EQ(three_to_seven, (std::vector<Hash>{d[2], d[3], node_hash(d[0], d[1]),
                                               node_hash(node_hash(d[4], d[5]), d[6])}));
  EXPECT_TRUE(verify_consistency(root3, 3, root7, 7, {3, 7, three_to_seven}));

  // One hash too many or too few is an error with its own text, not a false result.
  auto longer = three_to_seven;
  longer.push_back(d[0]);
  EXPECT_EQ(
      error_text<TransparencyError>([&] {
        verify_consistency(root3, 3, root7, 7, {3, 7, longer});
      }),
      "transparency storage error: consistency proof has leftover hashes after reconstruction");
  auto shorter = three_to_seven;
  shorter.pop_back();
  EXPECT_EQ(error_text<TransparencyError>([&] {
              verify_consistency(root3, 3, root7, 7, {3, 7, shorter});
            }),
            "transparency storage error: consistency proof too short");

  // Size 0 is outside the range this function takes, although verify_witness_consistency below
  // accepts it as the genesis case.
  EXPECT_EQ(error_text<TransparencyError>([&] {
              verify_consistency(Hash{}, 0, root7, 7, {0, 7, {}});
            }),
            "invalid consistency-proof range: from=0 to=7 (tree_size=7)");
  EXPECT_EQ(error_text<TransparencyError>([&] {
              verify_consistency(root7, 8, root7, 7, {8, 7, {}});
            }),
            "invalid consistency-proof range: from=8 to=7 (tree_size=7)");
  EXPECT_TRUE(verify_consistency(root7, 7, root7, 7, {7, 7, {}}));
  // Equal sizes demand an empty proof: a surplus hash gives false, even when it is the root
  // itself.
  EXPECT_FALSE(verify_consistency(root7, 7, root7, 7, {7, 7, {root7}}));
  // The sizes inside the proof must equal the ones passed in. The hashes are right for 4 to 7, so
  // the stated 6 alone causes the refusal.
  EXPECT_FALSE(verify_consistency(root4, 4, root7, 7, {4, 6, four_to_seven})) << "sizes differ";
  // The result is false and not the leftover error seen above, so the count is judged before the
  // reconstruction starts.
  EXPECT_FALSE(verify_consistency(root4, 4, root7, 7, {4, 7, std::vector<Hash>(66, root4)}))
      << "more than 65 hashes";
}

TEST(MerkleLog, WitnessConsistency) {
  std::vector<Hash> d;
  for (std::uint8_t i = 0; i < 7; ++i) d.push_back(leaf(static_cast<std::uint8_t>(0x40 + i)));
  const std::span<const Hash> all(d);
  const Hash root3 = tree_hash(all.first(3)), root7 = tree_hash(all);
  const std::vector<Hash> path = consistency_subproof(all, 3);

  EXPECT_NO_THROW(verify_witness_consistency({3, root3, path}, 7, root7));
  // With a prior size of 0 there is no earlier tree to compare with, so an arbitrary prior root
  // passes as long as the path is empty.
  EXPECT_NO_THROW(verify_witness_consistency({0, leaf(9), {}}, 7, root7)) << "genesis";
  EXPECT_NO_THROW(verify_witness_consistency({7, root7, {}}, 7, root7));

  struct Case {
    WitnessConsistencyProof proof;
    std::string text;
  };
  const std::string prefix = "witness consistency proof invalid: ";
  // Each entry breaks one rule against a current tree of 7 leaves. The fifth has a well-formed
  // path but a wrong prior root; the last has a path cut short, whose storage error comes through
  // without the witness prefix.
  const Case cases[] = {
      {{8, root7, {}}, prefix + "consistency_proof prior_tree_size 8 > current_tree_size 7"},
      {{0, Hash{}, {root3}},
       prefix + "consistency_path must be empty when prior_tree_size == 0 (genesis)"},
      {{7, root3, {}},
       prefix + "consistency_proof identity case: prior_root_hash != current_root_hash"},
      {{7, root7, {root3}},
       prefix + "consistency_path must be empty when prior_tree_size == current_tree_size"},
      {{3, root7, path},
       prefix + "RFC 6962 consistency proof did not verify from prior_tree_size=3 to "
                "current_tree_size=7"},
      {{3, root3, {path[0]}}, "transparency storage error: consistency proof too short"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text<TransparencyError>([&] { verify_witness_consistency(c.proof, 7, root7); }),
              c.text);
  }
}

TEST(MerkleProofJson, ReadsBothFormsAndRefusesEveryOtherShape) {
  const std::vector<Hash> leaves{leaf(1), leaf(2), leaf(3)};
  const MerkleProof proof{2, leaves[2], audit_path(leaves, 2), tree_hash(leaves)};
  const std::string text = write_merkle_proof(proof);
  EXPECT_TRUE(text.starts_with(R"({"entry_index":2,"leaf_hash":[3,3,)")) << text;
  const base::json::Value value = base::json::parse(text);
  EXPECT_EQ(read_merkle_proof(value), proof);
  // The positional form lists the values without their names, so this relies on the parsed object
  // keeping its members in the order they were written.
  base::json::Array positional;
  for (const auto& [key, member] : value.as_object()) positional.push_back(member);
  EXPECT_EQ(read_merkle_proof(base::json::Value(positional)), proof);
  EXPECT_EQ(read_merkle_proof(base::json::parse(write_merkle_proof({0, leaves[0], {}, leaves[0]})))
                .siblings.size(),
            0u);

  // These pieces are cut out of the text of leaf(3), "[3,3,...,3]". h31 drops the last three
  // characters, ",3]", and closes the array again, leaving 31 numbers; h256 replaces the opening
  // "[3" with "[256". Both cuts depend on the byte having a single digit.
  const std::string h = base::json::write_compact(*value.as_object().find("leaf_hash"));
  const std::string hex = '"' + base::hex_encode(leaves[0]) + '"';
  const std::string h31 = h.substr(0, h.size() - 3) + "]";
  const std::string h256 = "[256" + h.substr(2);
  // Runs parallel to docs: entry i names the defect of document i, so the two lists must be
  // changed together.
  const char* refused_shapes[] = {"leaf_hash as hex",  "short hash",     "byte beyond 255",
                                  "sibling as object", "flag as number", "missing root",
                                  "negative index",    "three values"};
  const std::string docs[] = {
      R"({"entry_index":0,"leaf_hash":)" + hex + R"(,"siblings":[],"root":)" + h + "}",
      R"({"entry_index":0,"leaf_hash":)" + h31 + R"(,"siblings":[],"root":)" + h + "}",
      R"({"entry_index":0,"leaf_hash":)" + h256 + R"(,"siblings":[],"root":)" + h + "}",
      R"({"entry_index":0,"leaf_hash":)" + h + R"(,"siblings":[{"flag":true,"hash":)" + h +
          R"(}],"root":)" + h + "}",
      R"({"entry_index":0,"leaf_hash":)" + h + R"(,"siblings":[[1,)" + h + R"(]],"root":)" + h +
          "}",
      R"({"entry_index":0,"leaf_hash":)" + h + R"(,"siblings":[]})",
      R"({"entry_index":-1,"leaf_hash":)" + h + R"(,"siblings":[],"root":)" + h + "}",
      "[0," + h + ",[]]",
  };
  for (std::size_t i = 0; i < std::size(docs); ++i) {
    // Each document is valid JSON, so parse succeeds and the refusal comes from read_merkle_proof.
    EXPECT_THROW(read_merkle_proof(base::json::parse(docs[i])), codecs::ValueReadError)
        << refused_shapes[i];
  }
}

TEST(TransparencyError, Texts) {
  EXPECT_STREQ(TransparencyError::index_out_of_range(3, 3).what(),
               "index 3 out of range (tree_size=3)");
  EXPECT_STREQ(TransparencyError::sth_signing("no key").what(), "STH signing failed: no key");
  EXPECT_STREQ(TransparencyError::leaf_serialization("x").what(), "leaf serialization failed: x");
  // The kind lets a caller tell the errors apart without comparing texts.
  EXPECT_EQ(TransparencyError::witness_consistency("w").kind(),
            TransparencyError::Kind::WitnessConsistencyInvalid);
}

}  // namespace
}  // namespace fenra::verify
