/*
 * Pins the three-way comparison of two ballot JSON texts: -1 when the first ranks ahead, 1 when
 * the second does, and 0 for a ballot against itself. Input that does not read must raise an
 * EngineError whose text names the argument at fault, with the first argument decoded before the
 * second.
 */
#include "fenra/engine/audit/merge_ballot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::engine::audit {
namespace {

constexpr const char* kHeavy =
    R"({"quorum_weight":3,"signed_timestamp":"2026-01-01T00:00:00Z","canonical_bytes_hash":"ff"})";
constexpr const char* kLight =
    R"({"quorum_weight":2,"signed_timestamp":"2027-01-01T00:00:00Z","canonical_bytes_hash":"00"})";

TEST(MergeBallotComparison, RanksBothWaysAndNamesTheBallotThatDoesNotRead) {
  EXPECT_EQ(verify_coord_compare_for_merge(kHeavy, kLight), -1);
  EXPECT_EQ(verify_coord_compare_for_merge(kLight, kHeavy), 1);
  EXPECT_EQ(verify_coord_compare_for_merge(kLight, kLight), 0);

  const std::string missing = R"({"quorum_weight":1})";
  const struct {
    std::string a, b;
    std::string prefix;
  } refusals[] = {
      {missing, kLight, "a_json decode: missing field `signed_timestamp`"},
      {kLight, "[1]", "b_json decode: invalid length 1, expected struct WireBallot with 3 elements"},
      // Both bad: the first argument is read first.
      {"{", missing, "a_json decode: "},
  };
  for (const auto& r : refusals) {
    try {
      verify_coord_compare_for_merge(r.a, r.b);
      ADD_FAILURE() << r.a << " / " << r.b;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineError::Kind::kInvalidArgument);
      // rfind with position 0 matches at the start alone, so this is a starts-with test. The third
      // row's shorter prefix leaves the parser's own wording open.
      EXPECT_EQ(std::string(e.what()).rfind(r.prefix, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace fenra::engine::audit
