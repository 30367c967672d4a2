// The reach of a row and the duty rule that rests on it: a duty may be seen no further than the
// permission it names.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/admission/attestation_rules.hpp"
#include "fenra/federation/admission/row_projection.hpp"
#include "fenra/federation/namespaces/registry_rules.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using namespaces::EmissionKind;
using records::Attestation;

// Each table row goes straight into projection_for with its four inputs, so the authority here is
// the one written in the row and not the one the registry would give. The last check calls
// row_projection, which takes no authority and finds it from the kind itself. The duty test
// further down leans on the same projections: its refusal texts name the reach of the duty and of
// the permission.
TEST(RowProjection, ReachByKindScopeAuthorityAndRetraction) {
  struct Case {
    std::string_view kind;
    std::string_view scope;
    // Authority alone can change the reach: `transport:route` at `species` is Global for a self
    // report and Cohort for a build manifest.
    EmissionKind authority;
    // A retraction can reach further than its scope suggests: `trace:sample:v1` retracted at
    // `self` gets CapabilityInfraServe, the same reach as the plain row at `federation`.
    bool retraction;
    Projection want;
  };
  constexpr EmissionKind kOther = EmissionKind::Other;
  constexpr EmissionKind kBuild = EmissionKind::BuildManifest;
  constexpr EmissionKind kSelfReport = EmissionKind::SubstrateSelfReport;
  // Several rows differ in one input so that a failure points at that input.
  // `consent:replication:v1` under kBuild is Global at `federation` but Cohort at `species`, and a
  // retracted `consent:` stays at Cohort where the retracted `consent:replication:v1` is Global,
  // so the bare prefix is not treated as the full kind.
  const std::vector<Case> cases = {
      {"scores:quality", "family", kOther, false, Projection::SelfOwn},
      {"scores:quality", "community", kOther, false, Projection::Subject},
      {"trace:sample:v1", "community", kOther, false, Projection::SelfOwn},
      {"trace:sample:v1", "federation", kOther, false, Projection::CapabilityInfraServe},
      {"trace:sample:v1", "self", kOther, true, Projection::CapabilityInfraServe},
      {"transport:route", "species", kSelfReport, false, Projection::Global},
      {"transport:route", "species", kBuild, false, Projection::Cohort},
      {"transport:route", "federation", kBuild, false, Projection::Global},
      {"system:audit_chain:hash_continuity", "federation", kSelfReport, false, Projection::Global},
      {"system:load:v1", "federation", kSelfReport, false, Projection::Cohort},
      {"consent:", "federation", kOther, true, Projection::Cohort},
      {"consent:replication:v1", "federation", kOther, true, Projection::Global},
      {"consent:replication:v1", "federation", kBuild, false, Projection::Global},
      {"consent:replication:v1", "species", kBuild, false, Projection::Cohort},
      {"accord:lifecycle", "community", kOther, false, Projection::Cohort},
      {"accord:lifecycle", "biosphere", kOther, false, Projection::Global},
      {"provenance:build_manifest:app:v1", "federation", kBuild, false, Projection::Global},
      {"provenance:build_manifest:app:v1", "affiliations", kBuild, false, Projection::Cohort},
      {"capacity:disk", "federation", kBuild, true, Projection::Global},
      {"duty:report", "Federation", kOther, false, Projection::Cohort},
      {"duty:report", "self", kOther, false, Projection::SelfOwn},
      {"unknown:kind", "biosphere", kOther, false, Projection::Cohort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " @ " + std::string(c.scope));
    EXPECT_EQ(projection_for(c.kind, c.scope, c.authority, c.retraction), c.want);
  }
  // The text form wraps the capability's name in parentheses, so it is not the enumerator's
  // spelling.
  EXPECT_EQ(projection_text(Projection::CapabilityInfraServe), "Capability(InfraServe)");
  // The registry's own class of a build manifest reaches the whole federation.
  EXPECT_EQ(row_projection("provenance:build_manifest:app:v1", "federation", false),
            Projection::Global);
}

// A kind the registry does not know has no reserved rule and the producer's own class, so it
// reaches its cohort at every scope but the producer's own ones.
TEST(RowProjection, AnUnknownKindResolvesToTheProducersClassAndItsCohort) {
  // The resolver gives back two answers: an optional reserved rule, and an authority that has a
  // value even when there is no rule.
  const auto [rule, authority] = namespaces::resolve_attestation_row_type("zz_unknown:thing:v1");
  EXPECT_EQ(rule, std::nullopt);
  EXPECT_EQ(authority, EmissionKind::Other);
  // The list mixes known scopes with a miscased one and a made-up word: a scope that is not
  // recognised is not refused here, it yields Cohort like the others.
  for (std::string_view scope : {"community", "affiliations", "species", "biosphere", "federation",
                                 "Federation", "nonsense"}) {
    EXPECT_EQ(row_projection("zz_unknown:thing:v1", scope, false), Projection::Cohort) << scope;
  }
  EXPECT_EQ(row_projection("zz_unknown:thing:v1", "self", false), Projection::SelfOwn);
  EXPECT_EQ(row_projection("zz_unknown:thing:v1", "family", false), Projection::SelfOwn);
}

// Issuer and subject are fixed, so the rows differ just in id, type, scope and envelope. The
// envelope must be valid JSON text, since it is parsed here.
Attestation row_of(std::string id, std::string type, std::string scope, std::string envelope) {
  Attestation row;
  row.attestation_id = std::move(id);
  row.attestation_type = std::move(type);
  row.attesting_key_id = "k-issuer";
  row.attested_key_id = "k-subject";
  row.cohort_scope = std::move(scope);
  row.attestation_envelope = base::json::parse(envelope);
  return row;
}

// Turns the rule's outcome into a value: none means admitted, a text is the refusal. Other
// exception types are not caught and fail the test by themselves. The text is copied into a string
// because what() does not outlive the caught error.
std::optional<std::string> refusal_of(const FederationDirectory& directory,
                                      const Attestation& duty) {
  try {
    check_duty_attachment(directory, duty);
    return std::nullopt;
  } catch (const records::FederationError& error) {
    return std::string(error.what());
  }
}

// The directory holds the permissions, and a duty names one by id in `references_attestation_id`.
// Rows are typed `scores`, yet the refusals speak of `duty:report` and `consent:replication:v1`,
// so the kind being judged comes from the envelope's `dimension`.
TEST(DutyReach, ADutyReachesNoFurtherThanItsPermission) {
  crossing::testing::MapDirectory directory;
  directory.add_row(
      row_of("p-fed", "scores", "federation", R"({"dimension":"consent:replication:v1"})"));
  directory.add_row(
      row_of("p-comm", "scores", "community", R"({"dimension":"consent:replication:v1"})"));
  directory.add_row(row_of("p-undimensioned", "scores", "community", "{}"));
  // An earlier duty that itself names p-comm. The supersedes case points at it, which makes the
  // chain d-2, d-old, p-comm.
  directory.add_row(row_of("d-old", "scores", "community",
                           R"({"dimension":"duty:report","references_attestation_id":"p-comm"})"));
  // The permission id is pasted between two pieces of JSON without escaping, so it must hold no
  // quotes or backslashes. With `p-comm` the envelope becomes
  // {"dimension":"duty:report","references_attestation_id":"p-comm"}.
  auto duty = [](std::string type, std::string scope, std::string permission) {
    return row_of(
        "d-1", std::move(type), std::move(scope),
        R"({"dimension":"duty:report","references_attestation_id":")" + permission + R"("})");
  };
  // The common ending of the three refusals below. Texts are compared whole, so rewording the
  // rule's message means changing this too.
  const std::string tail =
      ". A duty projects exactly as far as its permission and NEVER wider (VR 3.1.1): a duty "
      "visible where its permission is not leaks the permission's existence. Note that two "
      "`Cohort` projections at different cohort_scope are NOT equal reach \u2014 the audience is "
      "the row's own roster.";
  struct Case {
    const char* name;
    Attestation duty;
    // None when the duty is admitted, otherwise the complete refusal text.
    std::optional<std::string> refusal;
  };
  // Comparing projections is not enough, which the refused cases show: a duty at `federation` and
  // its permission at `community` are both Cohort, but the duty's scope is wider, so it is
  // refused. The reverse, `community` under `federation`, is admitted. `Federation` with a capital
  // is refused even under the permission at `federation`. For the supersedes, the text names
  // p-comm's kind and scope, not those of d-old.
  const std::vector<Case> cases = {
      {"cohort duty under a wider cohort permission", duty("scores", "community", "p-fed"),
       std::nullopt},
      {"self duty always within", duty("scores", "self", "p-comm"), std::nullopt},
      {"cohort duty at the permission's own scope", duty("scores", "community", "p-comm"),
       std::nullopt},
      {"duty wider than its permission", duty("scores", "federation", "p-comm"),
       "invalid argument: duty:report @ federation would project Cohort while the permission it "
       "names (consent:replication:v1 @ community) projects Cohort" +
           tail},
      {"duty at an unranked scope", duty("scores", "Federation", "p-fed"),
       "invalid argument: duty:report @ Federation would project Cohort while the permission it "
       "names (consent:replication:v1 @ federation) projects Cohort" +
           tail},
      {"permission without a dimension reaches its cohort",
       duty("scores", "community", "p-undimensioned"), std::nullopt},
      {"a supersedes is judged against its target's permission",
       row_of("d-2", "supersedes", "federation",
              R"({"dimension":"duty:report","references_attestation_id":"d-old"})"),
       "invalid argument: duty:report @ federation would project Cohort while the permission it "
       "names (consent:replication:v1 @ community) projects Cohort" +
           tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the optionals checks the verdict and the wording together.
    EXPECT_EQ(refusal_of(directory, c.duty), c.refusal);
  }
}

}  // namespace
}  // namespace fenra::federation::admission
