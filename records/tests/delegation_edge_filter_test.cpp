// The edge filters of a scoped delegation walk: liveness at an instant (asserted at or before
// it, expired at its expiry), the cohort restriction (no named cohort passes, disagreeing
// aliases never do) and the validity windows (closed at the start, open at the end).

#include "fenra/records/delegation_edge_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"

namespace fenra::records {
namespace {

// Runs edge_live_in_cohort and edge_in_windows over tables of one-edge cases. A shared helper
// asserts its edge at second 100 of a fixed base, so the small offsets in the tables read against
// 100. Each test sets only the filter parts that its own predicate is expected to judge, then
// checks that the other predicate still accepts the same input. A condition that moved from one
// predicate into the other would therefore fail here.
base::Instant at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return base::Instant{1'800'000'000 + seconds, nanos};
}

// The envelope text goes through the JSON parser, so a case must pass well-formed JSON. Leaving
// out the expiry gives an edge that stays live at any later instant.
Attestation edge(std::string_view envelope = "{}", std::optional<base::Instant> expires = {}) {
  Attestation a;
  a.attestation_id = "e";
  a.attesting_key_id = "issuer";
  a.attested_key_id = "delegate";
  a.attestation_type = "delegates_to";
  a.asserted_at = at(100);
  a.expires_at = expires;
  a.attestation_envelope = base::json::parse(envelope);
  return a;
}

TEST(DelegationEdgeFilter, LiveInCohort) {
  const auto only_at = [](base::Instant t) { return DelegationEdgeFilter{t, {}, {}}; };
  const auto only_cohort = [](std::string c) { return DelegationEdgeFilter{{}, std::move(c), {}}; };
  struct Case {
    const char* name;
    DelegationEdgeFilter filter;
    Attestation row;
    bool live;
  };
  // An edge expiring at 200 is live at 199.999999999 and dead at 200. The last two rows set both
  // restrictions and break just one each: at 150 the edge is live but names Z instead of X, and at
  // 50 it names X but is not asserted until 100. Passing one check must not make up for failing
  // the other.
  const std::vector<Case> cases = {
      {"no restriction", {}, edge(R"({"community_id":"X","community_key_id":"Y"})"), true},
      {"at the assertion", only_at(at(100)), edge(), true},
      {"a nanosecond before the assertion", only_at(at(99, 999'999'999)), edge(), false},
      {"before its expiry", only_at(at(199, 999'999'999)), edge("{}", at(200)), true},
      {"at its expiry", only_at(at(200)), edge("{}", at(200)), false},
      {"after its expiry", only_at(at(300)), edge("{}", at(200)), false},
      {"no expiry", only_at(at(1'000'000)), edge(), true},
      {"names no cohort", only_cohort("X"), edge(R"({"scope":"moderate"})"), true},
      {"names the cohort", only_cohort("X"), edge(R"({"community_id":"X"})"), true},
      {"names it under another alias", only_cohort("X"), edge(R"({"family_key_id":"X"})"), true},
      {"names another cohort", only_cohort("X"), edge(R"({"cohort_key_id":"Z"})"), false},
      {"the cohort compares byte for byte", only_cohort("X"), edge(R"({"community_id":"x"})"),
       false},
      {"aliases that agree", only_cohort("X"),
       edge(R"({"community_id":"X","community_key_id":"X"})"), true},
      {"aliases that disagree fail even the first's cohort", only_cohort("X"),
       edge(R"({"community_id":"X","community_key_id":"Y"})"), false},
      {"live but outside the cohort", DelegationEdgeFilter{at(150), "X", {}},
       edge(R"({"community_id":"Z"})"), false},
      {"in the cohort but not yet asserted", DelegationEdgeFilter{at(50), "X", {}},
       edge(R"({"community_id":"X"})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edge_live_in_cohort(c.filter, c.row), c.live);
    // The windows are the other predicate's.
    EXPECT_TRUE(edge_in_windows(c.filter, c.row));
  }
}

TEST(DelegationEdgeFilter, InWindows) {
  using Windows = std::vector<DelegationWindow>;
  struct Case {
    const char* name;
    // No value and an empty list mean opposite things, so the optional must not be collapsed into
    // a plain vector.
    std::optional<Windows> windows;
    bool in;
  };
  // With the assertion at 100, a window ending at 100 misses it and one ending a nanosecond later
  // holds it. Among several windows one match is enough: 90 to 110 accepts the edge although its
  // neighbours do not.
  const std::vector<Case> cases = {
      {"no windows accept every edge", std::nullopt, true},
      {"an empty list rejects every edge", Windows{}, false},
      {"a window starting at the assertion", Windows{{at(100), at(200)}}, true},
      {"a window ending at the assertion", Windows{{at(0), at(100)}}, false},
      {"a window ending a nanosecond later", Windows{{at(0), at(100, 1)}}, true},
      {"a window starting after it", Windows{{at(100, 1), std::nullopt}}, false},
      {"an open window started before it", Windows{{at(0), std::nullopt}}, true},
      {"one of several", Windows{{at(0), at(50)}, {at(90), at(110)}, {at(300), std::nullopt}},
       true},
      {"none of several", Windows{{at(0), at(50)}, {at(300), std::nullopt}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DelegationEdgeFilter filter;
    filter.windows = c.windows;
    EXPECT_EQ(edge_in_windows(filter, edge()), c.in);
    EXPECT_TRUE(edge_live_in_cohort(filter, edge()));
  }
}

}  // namespace
}  // namespace fenra::records
