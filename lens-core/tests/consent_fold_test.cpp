// The consent gate's fold over an attesting key's attestations, as a table.

#include <gtest/gtest.h>

#include "fenra/base/json/reader.hpp"
#include "fenra/lens/capture.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::lens {
namespace {

// The default envelope carries the dimension that the gate looks at, so a case passes its own only
// to miss it. `at` is in whole seconds since the Unix epoch.
records::Attestation attestation(
    std::string id, std::string type, std::int64_t at,
    const char* envelope = R"({"dimension":"consent:community_trust:v1"})") {
  records::Attestation a;
  a.attestation_id = std::move(id);
  a.attestation_type = std::move(type);
  a.asserted_at = {at, 0};
  a.attestation_envelope = base::json::parse(envelope);
  return a;
}

// Flattens a decision to one text, so that the table compares the kind and the grant's time
// together.
std::string shown(const ConsentDecision& d) {
  if (const auto* g = std::get_if<Granted>(&d)) return "granted " + g->consent_timestamp;
  return std::holds_alternative<Withdrawn>(d) ? "withdrawn" : "no_consent";
}

// Among attestations that count, the latest asserted_at decides, and equal times are settled by
// the greater id. When none counts, the configured timestamp is used.
TEST(ConsentFold, TheNewestAttestationOnTheDimensionDecides) {
  const std::optional<std::string> configured = "2026-01-01T00:00:00+00:00";
  struct Case {
    const char* name;
    std::vector<records::Attestation> list;
    std::optional<std::string> configured;
    std::string expected;
  };
  // The "supersedes" case has no configured value, so its time can only come from asserted_at:
  // 1767225601 is one second into 2026. In the tie cases both events are at 100 s, shown as
  // 00:01:40. The deciding id "b" comes first in one list and last in the other, so list position
  // plays no part.
  const Case cases[] = {
      {"none: configured", {}, configured, "granted 2026-01-01T00:00:00+00:00"},
      {"none, no configured", {}, std::nullopt, "no_consent"},
      {"empty configured", {}, std::string(), "no_consent"},
      {"withdraws beats configured", {attestation("a", "withdraws", 100)}, configured, "withdrawn"},
      {"recants", {attestation("a", "recants", 100)}, configured, "withdrawn"},
      {"scores grants at asserted_at",
       {attestation("a", "scores", 1767225600), attestation("b", "withdraws", 100)},
       configured,
       "granted 2026-01-01T00:00:00+00:00"},
      {"supersedes",
       {attestation("a", "supersedes", 1767225601)},
       std::nullopt,
       "granted 2026-01-01T00:00:01+00:00"},
      {"tie: the greater id decides",
       {attestation("b", "withdraws", 100), attestation("a", "scores", 100)},
       configured,
       "withdrawn"},
      {"tie the other way",
       {attestation("a", "withdraws", 100), attestation("b", "scores", 100)},
       std::nullopt,
       "granted 1970-01-01T00:01:40+00:00"},
      {"other dimension falls back",
       {attestation("a", "withdraws", 100, R"({"dimension":"consent:other:v1"})")},
       configured,
       "granted 2026-01-01T00:00:00+00:00"},
      {"dimension not a text",
       {attestation("a", "withdraws", 100, R"({"dimension":1})")},
       std::nullopt,
       "no_consent"},
      {"another type falls back",
       {attestation("a", "vouches", 100)},
       configured,
       "granted 2026-01-01T00:00:00+00:00"},
  };
  // The case name is printed on failure, as the line number is the same for the whole table.
  for (const Case& c : cases)
    EXPECT_EQ(shown(fold_consent(c.list, c.configured)), c.expected) << c.name;
}

}  // namespace
}  // namespace fenra::lens
