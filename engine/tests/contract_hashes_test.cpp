/*
 * Checks that each pinned contract digest equals the one recomputed from its live manifest, and
 * what happens when they differ. An entry pairs a name and a pin with a recompute function, so the
 * drift tests copy the list and swap that function to force a mismatch. contract_hash_drift()
 * gives back a message or nothing, while enforce_contract_hashes() ends the process on drift.
 */
#include "fenra/engine/contract_hashes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/consent/consent_grammar.hpp"

namespace fenra::engine {
namespace {

TEST(ContractHashes, PinsAreTheDigestsOfTheLiveManifestsAndTheCheckPassesOnce) {
  const auto contracts = contract_hashes();
  std::vector<std::string> names;
  for (const ContractHash& contract : contracts) {
    names.emplace_back(contract.contract);
    EXPECT_EQ(contract.pinned.size(), 64u) << contract.contract;
    EXPECT_EQ(contract.recompute(), contract.pinned) << contract.contract;
  }
  // Order matters as well as content: the tests below pick entries by index, with 2 as the consent
  // grammar and 3 as the transform algebra.
  EXPECT_EQ(names, (std::vector<std::string>{"envelope_vocabulary_sha256",
                                             "trace_summary_extraction_sha256",
                                             "consent_grammar_sha256",
                                             "transform_algebra_sha256"}));
  EXPECT_EQ(contracts[2].pinned, federation::consent_grammar_digest());
  EXPECT_EQ(contract_hash_drift(contracts), std::nullopt);
  check_contract_hash_drift();
  // Repeating the check must be harmless.
  check_contract_hash_drift();
}

base::json::Value no_manifest() { return {}; }
std::string grammar_with_one_more_kind() {
  return std::string(64, 'e');  // what a grammar edited without re-pinning would recompute
}
std::string short_digest() { return "abc"; }
// Counts calls, to show whether the scan went past the first mismatch.
int transform_recomputed = 0;
std::string counted_transform() {
  ++transform_recomputed;
  return std::string(64, 'f');
}

TEST(ContractHashes, DriftNamesOnlyTheFirstMismatchWithBothHashes) {
  // A copy, so swapping functions leaves the shared list intact for other tests.
  std::vector<ContractHash> contracts(contract_hashes().begin(), contract_hashes().end());
  contracts[2].recompute = &grammar_with_one_more_kind;
  contracts[3].recompute = &counted_transform;
  const auto drift = contract_hash_drift(contracts);
  ASSERT_TRUE(drift.has_value());
  EXPECT_TRUE(drift->starts_with("MRG contract-hash drift for `consent_grammar_sha256`: persist PINS " +
                                 std::string(contracts[2].pinned) + " but RECOMPUTES " +
                                 std::string(64, 'e') + " over its live manifest — "))
      << *drift;
  EXPECT_TRUE(drift->ends_with(
      "This node will not serve a /v1/health fingerprint it cannot reproduce (VR 2.6.4: a hash "
      "mismatch is a substrate-tier failure, not a warning). Re-pin the persist const "
      "deliberately and re-adopt the substrate."));
  // Entry 3 would mismatch too, but the scan ended at entry 2 and never recomputed it.
  EXPECT_EQ(transform_recomputed, 0);

  // A recomputation that is not 64 characters never matches, even against an equal pin.
  ContractHash odd{"transform_algebra_sha256", "abc", &no_manifest, &short_digest};
  EXPECT_TRUE(contract_hash_drift(std::span<const ContractHash>(&odd, 1)).has_value());
}

TEST(ContractHashesDeathTest, ADriftingPinEndsTheProcess) {
  std::vector<ContractHash> contracts(contract_hashes().begin(), contract_hashes().end());
  contracts[2].recompute = &grammar_with_one_more_kind;
  // The death runs in a child process, so this test continues and can check that matching pins
  // return normally.
  EXPECT_DEATH(enforce_contract_hashes(contracts), "MRG contract-hash drift for `consent_grammar_sha256`");
  enforce_contract_hashes(contract_hashes());
}

}  // namespace
}  // namespace fenra::engine
