/*
 * Runs two readers of a consensus protocol text over one table. The first says whether the text
 * belongs to the grammar, the second yields a pair of numbers for some of the `quorum:` texts.
 * Each text goes through both, so a row shows where they part: "quorum:1/3" is valid and still
 * gives no numbers. The rows are independent and share no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/federation/rules/consensus_protocol_shape.hpp"

namespace fenra::federation::rules {
namespace {

using Numbers = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// The grammar admits forms that carry no founders' margin: the two readings must stay apart.
TEST(QuorumProtocol, ValidityAndNumbersAreDifferentFilters) {
  struct Case {
    std::string text;
    bool valid;
    // nullopt stands both for an invalid text and for a valid one without usable numbers; only
    // `valid` tells them apart.
    Numbers numbers;
  };
  // Numbers appear just where the first count is more than half of the second: 2/3 gives 4 > 3,
  // but 1/2 gives 2 > 2 and yields none. Doubling 4294967295 in 32 bits would wrap to 4294967294
  // and lose the largest row. Counts must fit 32 bits, the later `reverse_quorum` numbers 64. A
  // leading plus or zeros are accepted, while spaces, a minus sign and other letter case are not.
  // `reverse_quorum` refuses 0/3, which `quorum` admits.
  const std::vector<Case> cases = {
      {"quorum:2/3", true, std::pair{2u, 3u}},
      {"quorum:3/3", true, std::pair{3u, 3u}},
      {"quorum:1/1", true, std::pair{1u, 1u}},
      {"quorum:0/3", true, std::nullopt},
      {"quorum:1/3", true, std::nullopt},
      {"quorum:1/2", true, std::nullopt},
      {"quorum:+2/+3", true, std::pair{2u, 3u}},
      {"quorum:02/003", true, std::pair{2u, 3u}},
      {"quorum:4294967295/4294967295", true, std::pair{4294967295u, 4294967295u}},
      {"quorum:1/4294967296", false, std::nullopt},
      {"quorum:4294967296/4294967296", false, std::nullopt},
      {"quorum:3/2", false, std::nullopt},
      {"quorum:2/0", false, std::nullopt},
      {"quorum:0/0", false, std::nullopt},
      {"quorum:2/", false, std::nullopt},
      {"quorum:/3", false, std::nullopt},
      {"quorum:2", false, std::nullopt},
      {"quorum:", false, std::nullopt},
      {"quorum:2/3/4", false, std::nullopt},
      {"quorum:-1/3", false, std::nullopt},
      {"quorum:+/3", false, std::nullopt},
      {"quorum: 2/3", false, std::nullopt},
      {"quorum:2/3 ", false, std::nullopt},
      {"reverse_quorum:2/3:60", true, std::nullopt},
      {"majority", true, std::nullopt},
      {"founder-only", false, std::nullopt},
      {"weighted", false, std::nullopt},
      {"custom:x y", true, std::nullopt},
      {"unanimous", true, std::nullopt},
      {"founder_only", true, std::nullopt},
      {"Majority", false, std::nullopt},
      {" majority", false, std::nullopt},
      {"majority ", false, std::nullopt},
      {"", false, std::nullopt},
      {"weighted:", false, std::nullopt},
      {"custom:", false, std::nullopt},
      {"custom", false, std::nullopt},
      {"weighted:r", true, std::nullopt},
      {"reverse_quorum:2/3", false, std::nullopt},
      {"reverse_quorum:0/3:60", false, std::nullopt},
      {"reverse_quorum:2/3:60+escalate:10:3", true, std::nullopt},
      {"reverse_quorum:2/3:60+escalate:10:2", false, std::nullopt},
      {"reverse_quorum:2/3:60+escalate:10", false, std::nullopt},
      {"reverse_quorum:2/3:60+escalate:", false, std::nullopt},
      {"reverse_quorum:3/2:60", false, std::nullopt},
      {"reverse_quorum:+2/3:+60", true, std::nullopt},
      {"reverse_quorum:2/3:18446744073709551616", false, std::nullopt},
      {"reverse_quorum:2/3:60 ", false, std::nullopt},
      {"reverse_quorum:2/3:60:5", false, std::nullopt},
      {"reverse_quorum:2/3:60+escalate:10:3+escalate:1:3", false, std::nullopt},
      {"reverse_quorum:2/4294967296:60", false, std::nullopt},
      {"reverse_quorum:4294967295/4294967295:18446744073709551615", true, std::nullopt},
      {"reverse_quorum:2/3:60+escalate:18446744073709551615:18446744073709551615", true,
       std::nullopt},
      {"reverse_quorum:2/3:60+escalate::3", false, std::nullopt},
      {"reverse_quorum:2/3:", false, std::nullopt},
      {"reverse_quorum:", false, std::nullopt},
      {"reverse_quorum:2:60", false, std::nullopt},
      {"Reverse_quorum:2/3:60", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_consensus_protocol(c.text), c.valid) << c.text;
    // Also called on invalid texts, which must give nullopt.
    EXPECT_EQ(parse_quorum_protocol(c.text), c.numbers) << c.text;
  }
}

}  // namespace
}  // namespace fenra::federation::rules
