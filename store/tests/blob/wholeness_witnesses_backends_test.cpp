// The wholeness witness corpus on the three directory backends: a witness is stored only after
// the admission gate (version, both hybrid halves, decoding, namespaces, the hybrid signature
// over the canonical preimage, the disclosed leaves' root) and then refuses nothing stored; each
// peer keeps its eight newest witnesses, the first of one (epoch, instant) staying; and the
// stored corpus is classified consistent, divergent or equivocation alike everywhere.
//
// The preimage the test signs and the leaves' root come from the shared producer
// (witness_producer.hpp), built from the layout, not from the code under test.

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/wholeness_witness.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/witness_producer.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;
using records::MerkleRoot;
using records::StoredWitness;
using records::WholenessWitness;
using records::WitnessVerdict;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
using namespace witnesses;

std::vector<std::pair<std::uint64_t, std::uint64_t>> kept(const std::vector<StoredWitness>& rows) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const StoredWitness& r : rows) out.emplace_back(r.epoch_id, r.observed_at_unix_ms);
  return out;
}

template <typename Store>
class WitnessesOnBackends : public DirectoryOnBackends<Store> {
 protected:
  Producer producer_{0x21};
  Producer other_{0x42};
};
TYPED_TEST_SUITE(WitnessesOnBackends, AllBackends);

TYPED_TEST(WitnessesOnBackends, AWitnessIsStoredOnlyAfterEveryAdmissionCheckPasses) {
  const auto& dir = this->dir();
  const Producer& p = this->producer_;
  const std::vector<Bytes> leaves = {{'z'}, {'a', 'b'}, {'a'}};
  WholenessWitness rooted = witness("peer-1", 1, 1000);
  rooted.merkle_root = leaves_root(leaves);

  auto with = [&](auto change, WholenessWitness w = witness("peer-1", 1, 1000)) {
    Producer::Signed s = p.sign(std::move(w));
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    Producer::Signed input;
    std::string token;
    std::string text;
  };
  WholenessWitness v2 = witness("peer-1", 1, 1000);
  v2.witness_version = 2;
  const std::string bad_b64 = "not base64!";
  const std::vector<Case> cases = {
      {"version 2", with([](auto&) {}, v2), "witness_admit_unsupported_version",
       "unsupported wholeness witness_version 2 (this build supports 1)"},
      {"no ML-DSA-65 signature", with([](auto& s) { s.sig_ml.reset(); }),
       "witness_admit_hybrid_required", "ML-DSA-65 half missing"},
      {"an empty ML-DSA-65 key", with([](auto& s) { s.ml_pub = ""; }),
       "witness_admit_hybrid_required", "ML-DSA-65 half missing"},
      {"an Ed25519 key that is not base64, bad signatures too",
       with([&](auto& s) { s.ed_pub = s.sig_ed = bad_b64; }), "witness_admit_malformed_key",
       "malformed producer key: ed25519 pubkey: "},
      {"an ML-DSA-65 signature that is not base64", with([&](auto& s) { s.sig_ml = bad_b64; }),
       "witness_admit_malformed_signature", "malformed signature: ml_dsa_65 sig: "},
      {"a namespace naming self in capitals", with([](auto&) {}, witness("peer-1", 1, 1000, 0x11, {"Self"})),
       "witness_admit_namespace_invalid", "namespace invalid"},
      {"a namespace containing self", with([](auto&) {}, witness("peer-1", 1, 1000, 0x11, {"myself.notes"})),
       "witness_admit_namespace_invalid", "namespace invalid"},
      {"a namespace naming anonymous", with([](auto&) {}, witness("peer-1", 1, 1000, 0x11, {"x", "ANONYMOUS"})),
       "witness_admit_namespace_invalid", "namespace invalid"},
      {"no namespace", with([](auto&) {}, witness("peer-1", 1, 1000, 0x11, {})),
       "witness_admit_namespace_invalid", "namespace invalid"},
      {"a 31-byte Ed25519 key",
       with([](auto& s) { s.ed_pub = base::base64_encode(Bytes(31, 7)); }),
       "witness_admit_hybrid_verify", "hybrid verify failed: malformed key or signature"},
      {"changed after signing", with([](auto& s) { s.witness.epoch_id = 2; }),
       "witness_admit_hybrid_verify", "hybrid verify failed: classical signature invalid"},
      {"the ML-DSA-65 half of another key",
       with([&](auto& s) { s.sig_ml = this->other_.sign(s.witness).sig_ml; }),
       "witness_admit_hybrid_required", "ML-DSA-65 half missing"},
      {"leaves of another root", with([&](auto& s) { s.leaves = std::vector<Bytes>{{'q'}}; }, rooted),
       "witness_admit_root_mismatch", "root mismatch"},
  };
  for (const Case& c : cases) {
    try {
      put(dir, c.input);
      ADD_FAILURE() << c.what << ": admitted";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind_token(), c.token) << c.what;
      EXPECT_THAT(error.what(), HasSubstr("wholeness witness admission rejected: ")) << c.what;
      EXPECT_THAT(error.what(), HasSubstr(c.text)) << c.what;
    }
  }
  // A value beyond a signed 64-bit column, validly signed, is refused before any write.
  try {
    put(dir, p.sign(witness("peer-1", std::uint64_t{1} << 63, 1000)));
    ADD_FAILURE() << "epoch 2^63 admitted";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_backend");
    EXPECT_THAT(error.what(), HasSubstr("witness epoch_id exceeds i64"));
  }
  EXPECT_TRUE(dir.list_witness_peer_ids().empty());
  EXPECT_EQ(dir.last_witness_epoch_for_peer("peer-1"), std::nullopt);

  // The disclosed leaves, in any order, recompute the signed root; without leaves nothing is
  // recomputed.
  Producer::Signed admitted = p.sign(rooted);
  admitted.leaves = std::vector<Bytes>{{'a'}, {'z'}, {'a', 'b'}};
  put(dir, admitted);
  put(dir, p.sign(witness("peer-1", 2, 2000, 0xAB)));
  const std::vector<StoredWitness> rows = dir.list_wholeness_witnesses_for_peer("peer-1");
  ASSERT_EQ(rows.size(), 2u);
  std::string upper_bytes;
  for (int i = 0; i < 32; ++i) upper_bytes += "ab";  // written in lower case
  EXPECT_EQ(rows[0].merkle_root, upper_bytes);
  EXPECT_EQ(rows[1].merkle_root, base::hex_encode(rooted.merkle_root));
  EXPECT_EQ(rows[1].claim_namespaces, rooted.claim_namespaces);
  EXPECT_EQ(rows[1].signature, admitted.sig_ed);
  EXPECT_EQ(rows[1].signature_ml_dsa_65, *admitted.sig_ml);
  EXPECT_EQ(rows[1].pqc_key_id, "mldsa-key-1");
  EXPECT_EQ(rows[1].witness_version, 1);
  EXPECT_EQ(rows[1].leaf_count, 3u);
}

TYPED_TEST(WitnessesOnBackends, EachPeerKeepsItsEightNewestAndTheFirstOfOneEpochAndInstant) {
  const auto& dir = this->dir();
  const Producer& p = this->producer_;
  for (std::uint64_t i = 1; i <= 8; ++i) put(dir, p.sign(witness("peer-1", i, 1000 * i)));
  // Older than all eight: stored and pruned at once.
  put(dir, p.sign(witness("peer-1", 99, 500)));
  // The same (epoch, instant) with another root: the first stays.
  put(dir, p.sign(witness("peer-1", 3, 3000, 0x77)));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  for (std::uint64_t i = 8; i >= 1; --i) expected.emplace_back(i, 1000 * i);
  EXPECT_EQ(kept(dir.list_wholeness_witnesses_for_peer("peer-1")), expected);
  EXPECT_EQ(dir.list_wholeness_witnesses_for_peer("peer-1")[5].merkle_root,
            std::string(64, '1'));
  EXPECT_EQ(dir.last_witness_epoch_for_peer("peer-1"), 8u);

  // A newer witness at the instant of the oldest held one, with a higher epoch: the tie goes to
  // the higher epoch, so the old epoch 1 row is the one cut.
  put(dir, p.sign(witness("peer-1", 20, 1000)));
  const auto rows = kept(dir.list_wholeness_witnesses_for_peer("peer-1"));
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows.back(), (std::pair<std::uint64_t, std::uint64_t>{20, 1000}));
  EXPECT_EQ(dir.last_witness_epoch_for_peer("peer-1"), 20u);

  put(dir, p.sign(witness("peer-0", 1, 1)));
  put(dir, p.sign(witness("peer-10", 1, 1)));
  EXPECT_EQ(dir.list_witness_peer_ids(),
            (std::vector<std::string>{"peer-0", "peer-1", "peer-10"}));
  EXPECT_TRUE(dir.list_wholeness_witnesses_for_peer("nobody").empty());
  EXPECT_EQ(dir.last_witness_epoch_for_peer("nobody"), std::nullopt);
}

TYPED_TEST(WitnessesOnBackends, TheStoredCorpusIsClassifiedAlikeOnEveryStore) {
  const auto& dir = this->dir();
  const Producer& p = this->producer_;
  using Kind = WitnessVerdict::Kind;
  EXPECT_EQ(dir.compare_wholeness_witnesses(std::nullopt).kind, Kind::Consistent);

  // One root everywhere: consistent. A second peer with another root: divergent.
  put(dir, p.sign(witness("peer-a", 1, 1000, 0x10)));
  put(dir, p.sign(witness("peer-a", 2, 2000, 0x10)));
  EXPECT_EQ(dir.compare_wholeness_witnesses(std::nullopt).kind, Kind::Consistent);
  put(dir, p.sign(witness("peer-b", 1, 1000, 0x20)));
  EXPECT_EQ(dir.compare_wholeness_witnesses(std::nullopt).kind, Kind::Divergent);
  EXPECT_EQ(dir.compare_wholeness_witnesses(std::vector<std::string>{"peer-a"}).kind,
            Kind::Consistent);

  // peer-a signs two more roots for epoch 1 over the same set written in another order with a
  // repetition: two equivocations, neighbouring roots in byte order.
  put(dir, p.sign(witness("peer-a", 1, 1500, 0x30, {"a.files", "b.posts", "a.files"})));
  put(dir, p.sign(witness("peer-a", 1, 1600, 0x05)));
  const WitnessVerdict verdict = dir.compare_wholeness_witnesses(std::nullopt);
  ASSERT_EQ(verdict.kind, Kind::Equivocation);
  ASSERT_EQ(verdict.equivocations.size(), 2u);
  MerkleRoot r05, r10, r30;
  r05.fill(0x05);
  r10.fill(0x10);
  r30.fill(0x30);
  const records::WitnessEquivocation first{"peer-a", {"a.files", "b.posts"}, 1, r05, r10};
  const records::WitnessEquivocation second{"peer-a", {"a.files", "b.posts"}, 1, r10, r30};
  EXPECT_EQ(verdict.equivocations[0], first);
  EXPECT_EQ(verdict.equivocations[1], second);
  EXPECT_EQ(dir.compare_wholeness_witnesses(std::vector<std::string>{"peer-b"}).kind,
            Kind::Consistent);
}

}  // namespace
}  // namespace fenra::store::test
