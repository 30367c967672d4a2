// The short words dispatch reports its first-contact decisions and verification failures by.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/edge/inbound.hpp"

namespace fenra::edge {
namespace {

// Checks the texts that dispatch uses for its outcomes: a first-contact outcome maps to one word,
// or to none when the gate did not apply, and failure counts become JSON members keyed by the
// failure class.
TEST(DispatchLabels, FirstContactOutcomes) {
  using K = FirstContactOutcome::Kind;
  using R = FirstContactRefusal;
  const struct {
    FirstContactOutcome outcome;
    std::optional<std::string> label;
  } cases[] = {
      {{K::NotGated}, std::nullopt},
      {{K::KnownKey}, "first_contact_known_key"},
      {{K::Admitted}, "first_contact_admitted"},
      {{K::Refused, R::RecordNamesOtherKey}, "first_contact_record_names_other_key"},
      {{K::Refused, R::ProofOfPossessionFailed}, "first_contact_proof_of_possession_failed"},
      {{K::Refused, R::NoDirectory}, "first_contact_no_directory"},
  };
  for (const auto& c : cases) {
    const auto label = first_contact_outcome_label(c.outcome);
    // Both sides are turned into optional strings, so a missing label compares as missing and a
    // present one by its characters.
    EXPECT_EQ(label ? std::optional<std::string>(*label) : std::nullopt, c.label);
  }
  // A refusal label never depends on a refusal field left over on another kind.
  EXPECT_EQ(first_contact_outcome_label({K::Admitted, R::KeyRefused}), "first_contact_admitted");
}

TEST(DispatchLabels, VerificationFailureCountsAsAJsonObject) {
  using C = VerifyError::Class;
  // The second count is 2^64 - 1, the largest 64-bit unsigned value. Passing it through a double
  // or a signed integer would change the digits written.
  const std::map<C, std::uint64_t> counts{{C::ReplayDetected, 3}, {C::UnknownKey, 18446744073709551615u}};
  base::json::Object object;
  for (const auto& [kind, n] : counts) verify_failure_count_entry(object, kind, n);
  EXPECT_EQ(base::json::write_compact(base::json::Value(std::move(object))),
            R"({"replay_detected":3,"unknown_key":18446744073709551615})");
}

}  // namespace
}  // namespace fenra::edge
