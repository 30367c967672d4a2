// The stream logs on every relational store: the leaves read from the chunk index (and the
// one-leaf log of an inline blob), and the inclusion and consistency proofs over them, checked
// against an answer sheet computed with hashlib alone (tools/gen_stream_tree_vectors.py) for
// every tree size of a 70-chunk stream; then the sizes the store answers none for and the range
// the consistency proof refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/verify/transparency.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;
using verify::ConsistencyProof;
using verify::MerkleProof;

// Parsed on the first call and kept in a function-local static, so references and pointers taken
// from it with `find` stay valid for the rest of the run, across the typed instances of each test.
const base::json::Value& sheet() {
  static const base::json::Value value = [] {
    std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/stream_tree_vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    return base::json::parse(text.str());
  }();
  return value;
}

// Expects the hex of a whole digest: the array starts zeroed and the copy takes its length from
// the decoded bytes, not from the array.
BlobHash hash_of(const base::json::Value& hex) {
  const std::vector<std::uint8_t> bytes = base::hex_decode(hex.as_string());
  BlobHash out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Keeps the order of the list, which matters for leaves: a leaf's place in the vector is its seq
// in the stream.
std::vector<BlobHash> hashes_of(const base::json::Value& list) {
  std::vector<BlobHash> out;
  for (const base::json::Value& hex : list.as_array()) out.push_back(hash_of(hex));
  return out;
}

// Has to give the very bytes the sheet's leaves were hashed from, such as "stream chunk 0" for i =
// 0; another wording would change every leaf and root. The stream's name plays no part, so any
// stream filled from chunk 0 shares the sheet's roots.
BlobBytes chunk_body(std::uint64_t i) {
  const std::string text = "stream chunk " + std::to_string(i);
  return BlobBytes(text.begin(), text.end());
}

// The sheet's digest framing: per proof, its hash count, then per hash (inclusion proofs only)
// 1 for a sibling right of the running hash, 0 for one left of it, and the hash.
std::string inclusion_digest(const std::vector<MerkleProof>& proofs) {
  BlobBytes framed;
  for (const MerkleProof& proof : proofs) {
    // The count marks where one proof ends, so a hash that slid from one proof into the next would
    // change the digest. One byte is enough: a path in a 70-leaf tree has at most 7 siblings. Leaf
    // 4 of 5 is framed as 1, 0 and its one hash.
    framed.push_back(static_cast<std::uint8_t>(proof.siblings.size()));
    for (const auto& [right, hash] : proof.siblings) {
      framed.push_back(right ? 1 : 0);
      framed.insert(framed.end(), hash.begin(), hash.end());
    }
  }
  return base::hex_encode(crypto::sha256(framed));
}

std::string consistency_digest(const std::vector<ConsistencyProof>& proofs) {
  BlobBytes framed;
  for (const ConsistencyProof& proof : proofs) {
    // A proof from a size to itself has no hashes and still adds its zero count, so leaving it out
    // would change the digest.
    framed.push_back(static_cast<std::uint8_t>(proof.proof_hashes.size()));
    for (const verify::Hash& hash : proof.proof_hashes) {
      framed.insert(framed.end(), hash.begin(), hash.end());
    }
  }
  return base::hex_encode(crypto::sha256(framed));
}

// Returns the refusal's text for comparison. A call that returns normally yields "no failure",
// which matches no expected message, and an exception of another type passes through and fails the
// test.
template <typename F>
std::string failure_of(F&& read) {
  try {
    read();
  } catch (const BlobError& error) {
    return error.what();
  }
  return "no failure";
}

template <typename Store>
class StreamProofCases : public BlobStorageOnBackends<Store> {
 protected:
  // Appends chunks first..first+count-1 of the sheet's stream, in runs of at most 64.
  void append_chunks(const std::string& stream, std::uint64_t first, std::uint64_t count) {
    // The inner loop advances seq, so this one has no step of its own: 70 chunks from 0 go out as
    // 0..63 and then 64..69. Seqs are absolute, so extending a stream means passing its present
    // length as `first`.
    for (std::uint64_t seq = first; seq < first + count;) {
      federation::StreamAppend run;
      run.stream_id = stream;
      run.cohort_scope = "federation";
      run.tier = federation::CryptoTier::Plaintext;
      run.writer_key_id = "writer-a";
      for (; seq < first + count && run.chunks.size() < 64; ++seq) {
        const BlobBytes body = chunk_body(seq);
        run.chunks.push_back({seq, federation::blob_body::Inline{body}, body.size()});
      }
      // A failed ASSERT leaves this helper but not the test that called it, which then goes on
      // with a shorter stream.
      for (const federation::ChunkSlotAnswer& answer : this->blobs().put_blob_chunk(run)) {
        ASSERT_TRUE(std::holds_alternative<BlobHash>(answer));
      }
    }
  }
};

TYPED_TEST_SUITE(StreamProofCases, BlobBackends);

TYPED_TEST(StreamProofCases, ProofsOfEverySizeAgreeWithTheIndependentSheet) {
  const base::json::Value& s = sheet();
  const std::vector<BlobHash> leaves = hashes_of(*s.find("leaves"));
  const std::vector<BlobHash> leaf_hashes = hashes_of(*s.find("leaf_hashes"));
  this->append_chunks("log-70", 0, leaves.size());
  const federation::BlobStorage& store = this->blobs();
  // Proof indexes are positions in this list, so the order is settled before any proof is
  // compared.
  ASSERT_EQ(store.load_stream_chunk_hashes("log-70"), leaves);

  for (const base::json::Value& size : s.find("sizes")->as_array()) {
    const std::uint64_t n = std::stoull(size.find("n")->as_number().text);
    const BlobHash root = hash_of(*size.find("root"));
    std::vector<MerkleProof> paths;
    // The stream holds all its chunks throughout; n picks the prefix 0..n-1 that the proof is
    // about.
    for (std::uint64_t m = 0; m < n; ++m) {
      const std::optional<MerkleProof> proof = store.stream_inclusion_proof("log-70", m, n);
      ASSERT_TRUE(proof) << "leaf " << m << " of " << n;
      EXPECT_EQ(proof->entry_index, m);
      EXPECT_EQ(proof->leaf_hash, leaf_hashes[m]) << m;
      EXPECT_EQ(proof->root, root) << "size " << n;
      // This check sees nothing but the proof itself, so a consistent proof of some other tree
      // would pass it; the comparisons with the sheet above tie the proof to this one.
      EXPECT_TRUE(verify::verify_inclusion(*proof)) << "leaf " << m << " of " << n;
      paths.push_back(*proof);
    }
    std::vector<ConsistencyProof> proofs;
    // Old sizes start at 1, since 0 is refused as a range, and run up to n itself, whose proof is
    // empty.
    for (std::uint64_t m = 1; m <= n; ++m) {
      const std::optional<ConsistencyProof> proof = store.stream_consistency_proof("log-70", m, n);
      ASSERT_TRUE(proof) << m << " to " << n;
      EXPECT_EQ(proof->old_tree_size, m);
      EXPECT_EQ(proof->new_tree_size, n);
      proofs.push_back(*proof);
    }
    // The small trees spelled out, so that a wrong hash there shows itself.
    if (const base::json::Value* spelled = size.find("paths")) {
      // One index serves two lists: paths[m] belongs to leaf m, while proofs[m] starts from old
      // size m + 1.
      for (std::size_t m = 0; m < n; ++m) {
        const auto& steps = spelled->as_array()[m].as_array();
        ASSERT_EQ(paths[m].siblings.size(), steps.size()) << "leaf " << m << " of " << n;
        for (std::size_t i = 0; i < steps.size(); ++i) {
          EXPECT_EQ(paths[m].siblings[i].first, steps[i].as_array()[0].as_bool());
          EXPECT_EQ(paths[m].siblings[i].second, hash_of(steps[i].as_array()[1]));
        }
        EXPECT_EQ(proofs[m].proof_hashes, hashes_of(size.find("consistency")->as_array()[m]))
            << m + 1 << " to " << n;
      }
    }
    // Covers the sizes that are not spelled out. Both digests depend on the proofs having been
    // collected in ascending m.
    EXPECT_EQ(inclusion_digest(paths), size.find("inclusion_digest")->as_string()) << n;
    EXPECT_EQ(consistency_digest(proofs), size.find("consistency_digest")->as_string()) << n;
  }
}

TYPED_TEST(StreamProofCases, SizesBeyondTheChunksAnswerNoneAndBadRangesFail) {
  const base::json::Value& s = sheet();
  const std::vector<BlobHash> leaf_hashes = hashes_of(*s.find("leaf_hashes"));
  // Entry n - 1 is taken as tree size n, so the sheet's sizes have to start at 1 and have no gaps.
  const auto root_of = [&](std::size_t n) {
    return hash_of(*s.find("sizes")->as_array()[n - 1].find("root"));
  };
  this->append_chunks("five", 0, 5);
  const federation::BlobStorage& store = this->blobs();

  // One leaf: no siblings, the root is the leaf hash.
  const std::optional<MerkleProof> one = store.stream_inclusion_proof("five", 0, 1);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->siblings.empty());
  EXPECT_EQ(one->root, leaf_hashes[0]);
  EXPECT_EQ(one->root, one->leaf_hash);
  // Leaf 4 of 5 has no sibling on the two lower levels: its one sibling is the tree of 0..3.
  const std::optional<MerkleProof> last = store.stream_inclusion_proof("five", 4, 5);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->siblings.size(), 1u);
  EXPECT_FALSE(last->siblings[0].first);
  EXPECT_EQ(last->siblings[0].second, root_of(4));
  EXPECT_EQ(last->root, root_of(5));

  struct Inclusion {
    const char* stream;
    std::uint64_t leaf_index, tree_size;
  };
  // In turn: an index equal to the size, a size above the five chunks, both out of range, an empty
  // tree, and a stream without chunks. None of them throws.
  for (const Inclusion& c : std::vector<Inclusion>{
           {"five", 5, 5}, {"five", 0, 6}, {"five", 7, 6}, {"five", 0, 0}, {"unknown", 0, 1}}) {
    EXPECT_EQ(store.stream_inclusion_proof(c.stream, c.leaf_index, c.tree_size), std::nullopt)
        << c.stream << " leaf " << c.leaf_index << " of " << c.tree_size;
  }

  // Equal sizes are a valid range that needs no hashes, so the answer is an empty proof and not
  // none.
  EXPECT_EQ(store.stream_consistency_proof("five", 3, 3), (ConsistencyProof{3, 3, {}}));
  // Beyond the chunks answers none before the range is looked at.
  EXPECT_EQ(store.stream_consistency_proof("five", 1, 6), std::nullopt);
  EXPECT_EQ(store.stream_consistency_proof("five", 0, 6), std::nullopt);
  EXPECT_EQ(store.stream_consistency_proof("unknown", 1, 1), std::nullopt);
  struct Refused {
    std::uint64_t from_size, to_size;
    const char* failure;
  };
  // Each to_size is within the five chunks, so the call gets as far as the range check. The
  // tree_size in the message is the requested to_size, not the 5 chunks stored. A size of 0 fails
  // here, whereas an inclusion proof at size 0 answers none.
  for (const Refused& c : std::vector<Refused>{
           {0, 3,
            "backend: stream consistency_proof: invalid consistency-proof range: from=0 "
            "to=3 (tree_size=3)"},
           {4, 3,
            "backend: stream consistency_proof: invalid consistency-proof range: from=4 "
            "to=3 (tree_size=3)"},
           {0, 0,
            "backend: stream consistency_proof: invalid consistency-proof range: from=0 "
            "to=0 (tree_size=0)"}}) {
    EXPECT_EQ(failure_of([&] { store.stream_consistency_proof("five", c.from_size, c.to_size); }),
              c.failure);
  }

  // A later append extends the log; the earlier sizes keep their roots.
  this->append_chunks("five", 5, 2);
  const std::optional<MerkleProof> grown = store.stream_inclusion_proof("five", 4, 5);
  // Compares the whole proof, siblings and root included: chunks 5 and 6 must leave no trace in a
  // proof at size 5.
  EXPECT_EQ(grown, last);
  ASSERT_TRUE(store.stream_inclusion_proof("five", 6, 7));
  EXPECT_EQ(store.stream_inclusion_proof("five", 6, 7)->root, root_of(7));
}

TYPED_TEST(StreamProofCases, AnInlineBlobIsTheOneLeafLogNamedByItsLowerCaseHash) {
  // The body of chunk 0 is used so that the sheet's first leaf hash applies to the blob as well.
  const BlobBytes body = chunk_body(0);
  const BlobHash sha = crypto::sha256(body);
  this->blobs().store_blob_local(sha, federation::blob_body::Inline{body}, "text/plain",
                                 "federation", federation::CryptoTier::Plaintext, "author-1");
  const federation::BlobStorage& store = this->blobs();
  const std::string lower = base::hex_encode(sha);
  std::string upper = lower;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // result differs from the lower-case name only because the digest contains letters.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string unheld = base::hex_encode(crypto::sha256(chunk_body(1)));

  EXPECT_EQ(store.load_stream_chunk_hashes(lower), std::vector<BlobHash>{sha});
  const std::optional<MerkleProof> proof = store.stream_inclusion_proof(lower, 0, 1);
  ASSERT_TRUE(proof);
  // The list above gives the blob's own hash as the leaf, while the proof carries the tree's leaf
  // hash, which the sheet keeps in a separate list.
  EXPECT_EQ(proof->leaf_hash, hash_of(sheet().find("leaf_hashes")->as_array()[0]));
  EXPECT_EQ(proof->root, proof->leaf_hash);
  EXPECT_EQ(store.stream_consistency_proof(lower, 1, 1), (ConsistencyProof{1, 1, {}}));
  // The right hash in the wrong case, a well-formed hash of a blob not stored, and names one digit
  // short and one digit long: each is an empty log, not an error.
  for (const std::string& id : {upper, unheld, lower.substr(1), lower + "0"}) {
    EXPECT_EQ(store.load_stream_chunk_hashes(id), std::vector<BlobHash>{}) << id;
    EXPECT_EQ(store.stream_inclusion_proof(id, 0, 1), std::nullopt) << id;
  }
}

}  // namespace
}  // namespace fenra::store::test
