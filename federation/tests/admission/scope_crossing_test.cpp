// The one classifier of how far an item reaches: the plain kinds, the dimension kind (which
// shares the row rule of admission) and structural rows.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "fenra/federation/admission/row_projection.hpp"

namespace fenra::federation::admission {
namespace {

constexpr ProjectionKind plain(std::uint8_t tag) { return {tag, {}}; }
constexpr ProjectionKind dimension(std::string_view text) { return {kDimensionKindTag, text}; }

TEST(ClassifyScopeCrossing, KindScopeGroupAndAuthorityDecideTheProjection) {
  struct Case {
    ProjectionKind kind;
    std::string_view scope;
    std::uint8_t authority;
    bool structural;
    Projection want;
  };
  using P = Projection;
  const std::vector<Case> cases = {
      // Held content never projects self-owned; only an infrastructure publisher widens it, and
      // only at "federation".
      {kHeldContentKind, "self", 1, false, P::Cohort},
      {kHeldContentKind, "family", 3, false, P::Cohort},
      {kHeldContentKind, "federation", 1, false, P::Global},
      {kHeldContentKind, "federation", 2, false, P::Cohort},
      {kHeldContentKind, "federation", 3, false, P::Cohort},
      {kHeldContentKind, "species", 1, false, P::Cohort},
      {kHeldContentKind, "biosphere", 1, false, P::Cohort},
      // Kind 0 at the same scope is self-owned; it widens at the wide scopes too.
      {plain(0), "self", 1, false, P::SelfOwn},
      {plain(0), "species", 1, false, P::Global},
      {plain(0), "species", 3, false, P::Cohort},
      {plain(1), "species", 1, false, P::Cohort},
      {plain(1), "federation", 1, false, P::Global},
      {plain(3), "federation", 1, false, P::Cohort},
      {plain(3), "family", 1, false, P::SelfOwn},
      // Words that differ in case, "public" and the empty word are circle scopes.
      {plain(0), "Self", 1, false, P::Cohort},
      {plain(0), "public", 1, false, P::Cohort},
      {plain(0), "", 1, false, P::Cohort},
      // The dimension kind.
      {dimension("trace:complete:v1"), "community", 1, false, P::SelfOwn},
      {dimension("trace:complete:v1"), "affiliations", 2, false, P::SelfOwn},
      {dimension("trace:complete:v1"), "species", 3, false, P::CapabilityInfraServe},
      {dimension("trace:complete:v1"), "federation", 1, false, P::CapabilityInfraServe},
      {dimension("scores:x:v1"), "no-such-scope", 1, false, P::Subject},
      {dimension("scores:x:v1"), "family", 1, false, P::SelfOwn},
      {dimension("transport:x:v1"), "federation", 1, false, P::Global},
      {dimension("transport:x:v1"), "species", 1, false, P::Cohort},
      {dimension("transport:x:v1"), "species", 2, false, P::Global},
      {dimension("transport:x:v1"), "federation", 2, false, P::Global},
      {dimension("trace:"), "species", 1, false, P::Cohort},  // nothing after the colon: other
      // Structural rows follow their kind alone.
      {plain(0), "self", 3, true, P::Global},
      {kHeldContentKind, "self", 1, true, P::Global},
      {kHeldContentKind, "federation", 3, true, P::Cohort},
      {dimension("consent:state:granted"), "self", 3, true, P::Global},
      {dimension("trace:complete:v1"), "self", 3, true, P::CapabilityInfraServe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.kind.tag) << " " << c.kind.dimension << " @"
                                    << c.scope << " class " << int(c.authority)
                                    << (c.structural ? " structural" : ""));
    EXPECT_EQ(classify_scope_crossing(c.kind, c.scope, c.authority, c.structural), c.want);
  }
}

TEST(ClassifyScopeCrossing, TheDimensionKindAgreesWithTheRowRuleAndNamesAreLowerCase) {
  for (std::string_view dim : {"consent:state:granted", "accord:x:v1", "capacity:x:v1",
                               "provenance:build_manifest:v1", "chat:x:v1"}) {
    for (std::string_view scope : {"self", "community", "species", "federation"}) {
      EXPECT_EQ(classify_scope_crossing(dimension(dim), scope, 1, false),
                projection_for(dim, scope, namespaces::EmissionKind::BuildManifest, false))
          << dim << " @" << scope;
    }
  }
  const std::vector<std::pair<Projection, std::string_view>> names = {
      {Projection::SelfOwn, "self_own"},           {Projection::Cohort, "cohort"},
      {Projection::Global, "global"},              {Projection::CapabilityInfraServe, "capability"},
      {Projection::Subject, "subject"},
  };
  for (const auto& [projection, name] : names) EXPECT_EQ(projection_name(projection), name);
}

}  // namespace
}  // namespace fenra::federation::admission
