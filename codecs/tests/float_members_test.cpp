// A 64-bit float member is written with the same digits into record text and into a record's
// value tree, an integral value keeping ".0". The attestation row hash is made from the value
// tree, so the number text there is part of every stored and signed row hash.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/attestation_row_hash.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/row_hash.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;

constexpr const char* kRow =
    R"({"attestation_id":"a1","attesting_key_id":"k1","attested_key_id":"k2",)"
    R"("attestation_type":"scores","asserted_at":"2026-06-23T03:16:34Z",)"
    R"("attestation_envelope":{"dimension":"d"},"original_content_hash":"ab",)"
    R"("scrub_signature_classical":"c2ln","scrub_key_id":"k1",)"
    R"("scrub_timestamp":"2026-06-23T03:16:34Z","persist_row_hash":"h")";

records::Attestation row_with_weight(double weight) {
  records::Attestation row = read_attestation_text(std::string(kRow) + "}");
  row.weight = weight;
  return row;
}

// The text of the `weight` member in the value tree, or "null".
std::string tree_weight(const records::Attestation& row) {
  const json::Value tree = attestation_value(row);
  const json::Value* weight = tree.find("weight");
  if (weight == nullptr) return "<absent>";
  return json::write_compact(*weight);
}

TEST(FloatMembers, TextAndValueTreeCarryTheSameDigits) {
  const struct {
    double weight;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},           {-3.0, "-3.0"},
      {0.0, "0.0"},           {0.5, "0.5"},
      {0.1, "0.1"},           {123456.0, "123456.0"},
      {1e300, "1e300"},       {1.5e-7, "1.5e-7"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    const records::Attestation row = row_with_weight(c.weight);
    EXPECT_EQ(tree_weight(row), c.text) << c.text;
    EXPECT_NE(write_attestation(row).find(std::string(R"("weight":)") + c.text), std::string::npos)
        << write_attestation(row);
  }
}

// The row hash of a row whose weight is 2 hashes "weight":2.0; a row hash made over "weight":2
// would be another hash, so a store and a peer that wrote the two forms would never agree.
TEST(FloatMembers, RowHashOfAnIntegralWeightHashesTheFractionForm) {
  const records::Attestation row = row_with_weight(2.0);
  const std::string with_fraction = std::string(kRow) + R"(,"weight":2.0})";
  const std::string without_fraction = std::string(kRow) + R"(,"weight":2})";
  const std::string expected = records::compute_persist_row_hash(json::parse(with_fraction));
  EXPECT_EQ(attestation_row_hash(row), expected);
  EXPECT_EQ(attestation_row_hash(row, json::write_compact(row.attestation_envelope)), expected);
  EXPECT_NE(records::compute_persist_row_hash(json::parse(without_fraction)), expected);

  // The same row read back from its own text keeps its hash.
  const records::Attestation reread = read_attestation_text(write_attestation(row));
  ASSERT_TRUE(reread.weight.has_value());
  EXPECT_EQ(*reread.weight, 2.0);
  EXPECT_EQ(attestation_row_hash(reread), expected);
}

}  // namespace
}  // namespace fenra::codecs
