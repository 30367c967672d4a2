// The "attestation_prefixes" conformance check against the live matcher and against faulty
// ones: each fault is reported with the reason of the first probe it fails.

#include "fenra/federation/crossing/prefix_conformance.hpp"

#include <gtest/gtest.h>

namespace fenra::federation::crossing {
namespace {

bool colon_dropped(const std::vector<std::string>& prefixes, std::string_view dimension) {
  for (std::string p : prefixes) {
    if (!p.empty() && p.back() == ':') p.pop_back();
    if (dimension.starts_with(p)) return true;
  }
  return false;
}
bool covers_all(const std::vector<std::string>&, std::string_view) { return true; }
bool covers_none(const std::vector<std::string>&, std::string_view) { return false; }
bool covers_unrelated(const std::vector<std::string>& prefixes, std::string_view dimension) {
  return dimension.starts_with("capacity:") || dimension_matches_families(prefixes, dimension);
}

TEST(AttestationPrefixesConformance, TheLiveMatcherConformsAndEachFaultIsNamed) {
  EXPECT_EQ(attestation_prefixes_violation(), std::nullopt);
  const std::pair<PrefixMatcher, const char*> faults[] = {
      {&covers_none, "`trace:` must cover `trace:complete:v1`"},
      {&colon_dropped,
       "`trace:` must NOT cover `trace_summary:sample:v1` (trailing colon significant)"},
      // Covering everything fails at the second probe and never reaches the third.
      {&covers_all,
       "`trace:` must NOT cover `trace_summary:sample:v1` (trailing colon significant)"},
      {&covers_unrelated, "`trace:` must not cover an unrelated dimension"},
  };
  for (const auto& [matcher, reason] : faults) {
    EXPECT_EQ(attestation_prefixes_violation(matcher), std::optional<std::string>(reason));
  }
}

}  // namespace
}  // namespace fenra::federation::crossing
