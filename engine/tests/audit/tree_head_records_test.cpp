// The stored JSON of tree-head signatures and witness co-signatures.

#include "fenra/engine/audit/tree_head_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/test_signers.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::engine::audit {
namespace {

// Writes a JSON array of n equal numbers: bytes_json(3, 1) gives [1,1,1], and n = 0 gives []. The
// value is not limited to a byte, which the 256 case below uses.
std::string bytes_json(std::size_t n, int value) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

TEST(TreeHeadRecords, TheNodeSignersSignatureRoundTrips) {
  const auto node = engine::test::make_identity("sth-records", 0x61);
  const records::HybridSignature signature = node.local->sign_hybrid(std::vector<std::uint8_t>{9});
  const std::string text = encode_hybrid_signature(signature);
  EXPECT_EQ(text.rfind("{\"crypto_kind\":[70,69,78,49],\"classical\":{\"algorithm\":\"Ed25519\","
                       "\"signature\":[",
                       0),
            0u);
  // 25 is the length of the expected tail, so mode is pinned as the last member. With the prefix
  // check above this fixes the member order at both ends.
  EXPECT_EQ(text.substr(text.size() - 25), ",\"mode\":\"HybridRequired\"}");
  EXPECT_NE(text.find("\"pqc\":{\"algorithm\":\"MlDsa65\""), std::string::npos);
  EXPECT_EQ(decode_hybrid_signature(text), signature);

  // The proof starts with prior size 7 and an empty root and path. Both are filled next, so that
  // the round trip carries a non-zero root and a path with an item in it.
  WitnessSignature witness{"w-1", signature, {7, {}, {}}};
  witness.consistency_proof.prior_root_hash.fill(3);
  witness.consistency_proof.consistency_path.push_back(witness.consistency_proof.prior_root_hash);
  const std::string list = encode_witness_signatures({witness});
  EXPECT_EQ(decode_witness_signatures(list), std::vector<WitnessSignature>{witness});
  // Decoding the parsed-then-rewritten value (as a JSONB column hands it over) gives the same.
  EXPECT_EQ(decode_witness_signatures(base::json::write_compact(base::json::parse(list))),
            std::vector<WitnessSignature>{witness});
  EXPECT_TRUE(decode_witness_signatures("[]").empty());
}

TEST(TreeHeadRecords, MalformedRecordsFailWhole) {
  const std::string half = "{\"algorithm\":\"Ed25519\",\"signature\":[1],\"public_key\":[2]}";
  const std::string pqc = "{\"algorithm\":\"MlDsa65\",\"signature\":[1],\"public_key\":[2]}";
  // Builds a record that is well formed apart from what the caller passes in. `extra` lands just
  // before the closing brace, so it can add an unknown member or repeat a known one.
  auto hybrid = [&](const std::string& kind, const std::string& mode,
                    const std::string& extra = "") {
    return "{\"crypto_kind\":" + kind + ",\"classical\":" + half + ",\"pqc\":" + pqc +
           ",\"mode\":\"" + mode + "\"" + extra + "}";
  };
  // The accepted baseline: a four-item crypto_kind, another valid mode and an unknown member. It
  // shows that the refusals below come from their one defect and not from the shared parts.
  EXPECT_NO_THROW(decode_hybrid_signature(hybrid(bytes_json(4, 1), "PqcOnly", ",\"x\":5")));
  // In order: crypto_kind one short, one long, and holding 256, which is one more than a byte can
  // store; an unknown mode word; mode given twice; and pqc left out.
  for (const std::string& bad : {
           hybrid(bytes_json(3, 1), "HybridRequired"),
           hybrid(bytes_json(5, 1), "HybridRequired"),
           hybrid(bytes_json(4, 256), "HybridRequired"),
           hybrid(bytes_json(4, 1), "Hybrid"),
           hybrid(bytes_json(4, 1), "HybridRequired", ",\"mode\":\"PqcOnly\""),
           std::string("{\"crypto_kind\":[1,2,3,4],\"classical\":") + half +
               ",\"mode\":\"PqcOnly\"}",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decode_hybrid_signature(bad), base::Error);
  }
  const std::string sig = hybrid(bytes_json(4, 1), "HybridRequired");
  const std::string good_proof = "{\"prior_tree_size\":1,\"prior_root_hash\":" + bytes_json(32, 0) +
                                 ",\"consistency_path\":[]}";
  // The same list shape with a complete proof is accepted, which isolates the three defects that
  // follow.
  EXPECT_EQ(decode_witness_signatures("[{\"witness_id\":\"w\",\"signature\":" + sig +
                                      ",\"consistency_proof\":" + good_proof + "}]")
                .size(),
            1u);
  // A missing proof, a prior root of 31 bytes where 32 are needed, and a negative tree size. One
  // bad record must fail the whole list; it is not skipped.
  for (const std::string& bad : {
           "[{\"witness_id\":\"w\",\"signature\":" + sig + "}]",
           "[{\"witness_id\":\"w\",\"signature\":" + sig +
               ",\"consistency_proof\":{\"prior_tree_size\":1,\"prior_root_hash\":" +
               bytes_json(31, 0) + ",\"consistency_path\":[]}}]",
           "[{\"witness_id\":\"w\",\"signature\":" + sig +
               ",\"consistency_proof\":{\"prior_tree_size\":-1,\"prior_root_hash\":" +
               bytes_json(32, 0) + ",\"consistency_path\":[]}}]",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decode_witness_signatures(bad), base::Error);
  }
}

}  // namespace
}  // namespace fenra::engine::audit
